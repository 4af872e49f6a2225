// The realtime WebSocket client against the fake cloud's realtime endpoint:
// join, heartbeats, change notices, and the ways a socket goes wrong.
#include "cloud/realtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakecloud/fake_cloud.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using test::FakeCloud;

// Assertions inside coroutines: record the failure and leave the coroutine.
#define CO_ASSERT_TRUE(c)    \
    do {                     \
        EXPECT_TRUE(c);      \
        if (!(c)) co_return; \
    } while (0)
// GoogleTest's own ASSERT macros use a plain return, which a coroutine may not contain. The
// condition is evaluated twice, once to record it and once to decide on leaving, so pass a stored
// result and never a co_await or another expression with side effects.
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

// The refused connections below search their error messages for this key, as it travels in the
// query of the URL.
constexpr const char* kKey = "rt-secret-key-91";
// Join and leave must name the same topic, as the leave ends the channel that the join opened.
constexpr const char* kTopic = "realtime:plenwarth_sync_signals";

// Runs one coroutine to its end on a private io_context, bounded in real time.
template <class F>
void run(F body) {
    asio::io_context io;
    // Set when the body ends in any normal way, including an early co_return after a failed check.
    // It stays false when the body hangs or throws.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        [](std::exception_ptr e) {
            // The exception leaves through run_for() into the test, where GoogleTest reports it as
            // a failure.
            if (e) std::rethrow_exception(e);
        });
    // Returns as soon as no work is left, so the 30 seconds are spent only by a scenario that
    // hangs.
    io.run_for(30s);
    // This ASSERT returns from run() alone; the calling test goes on with its next statement.
    ASSERT_TRUE(done) << "the scenario did not finish";
}

// The next frame that reads as Phoenix, skipping others; nothing on an error.
asio::awaitable<std::optional<PhxFrame>> next_phx(RealtimeSocket& s, int* skipped = nullptr) {
    // The count keeps an endless stream of junk from looping forever. Silence is not bounded here
    // but by the 30 seconds of run().
    for (int i = 0; i < 50; ++i) {
        auto f = co_await s.read();
        // The kind of error is lost here, so tests that need it call read() themselves.
        if (!f) co_return std::nullopt;
        if (f->kind == RealtimeFrame::Kind::Text)
            if (auto p = read_phx_frame(f->data)) co_return p;
        // Reached by binary frames and by text that does not parse as a Phoenix frame, so the
        // count covers both.
        if (skipped) ++*skipped;
    }
    co_return std::nullopt;
}

// A read that gives up after `wait` (real time): true when a frame came.
asio::awaitable<bool> frame_within(RealtimeSocket& s, std::chrono::milliseconds wait) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    // The operator finishes with whichever side comes first and cancels the other. When the timer
    // wins, the read is abandoned halfway, and the one caller uses the socket no further.
    auto r = co_await (s.read() || t.async_wait(asio::use_awaitable));
    // Index 0 is the read. A read that ended in an error also gives false, so false means "no
    // frame" and not strictly "silence".
    co_return r.index() == 0 && std::get<0>(r).has_value();
}

class RealtimeTest : public ::testing::Test {
protected:
    RealtimeTest() { cloud_.set_credentials({.key = kKey}); }
    std::string url(std::string key = kKey) { return realtime_url(cloud_.base_url(), key); }
    // A single equality filter, the form of join the service accepts; the last test shows the
    // forms it refuses.
    json join_payload() { return phx_insert_config("plenwarth_sync_signals", {"hub_id=eq.r1"}); }

    // Gives nothing only when the connection fails. A join that was not answered with "ok" is
    // recorded as a failure, but the socket still comes back, so callers test the optional and
    // nothing else.
    asio::awaitable<std::optional<RealtimeSocket>> joined() {
        auto s = co_await RealtimeSocket::connect(url());
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        if (!s) co_return std::nullopt;
        EXPECT_TRUE(co_await s->send_text(phx_join(kTopic, "1", join_payload())));
        auto reply = co_await next_phx(*s);
        // The order of the conditions matters: the payload is looked at only once a reply is known
        // to be there.
        EXPECT_TRUE(reply && reply->event == "phx_reply" &&
                    reply->payload.value("status", "") == "ok");
        co_return std::move(*s);
    }

    // Declared before cloud_, so it outlives the fake cloud. One test below lays a second value
    // over it for a single case.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
};

TEST_F(RealtimeTest, JoinsHeartbeatsAndReceivesMatchingInserts) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await joined();
        if (!s) co_return;
        EXPECT_EQ(cloud_.realtime_joined(), 1u);
        // The first frame the service received is the join, so index 0 shows the filter and the
        // reference as they arrived after the trip through the socket.
        auto received = cloud_.realtime_received();
        CO_ASSERT_FALSE(received.empty());
        EXPECT_EQ(received[0]["payload"]["config"]["postgres_changes"][0]["filter"],
                  "hub_id=eq.r1");
        EXPECT_EQ(received[0]["join_ref"], "1");

        EXPECT_TRUE(co_await s->send_text(phx_heartbeat(2)));
        // The number 2 comes back as the string "2", and on the topic "phoenix" instead of the
        // joined one.
        auto hb = co_await next_phx(*s);
        EXPECT_TRUE(hb && hb->ref == "2" && hb->topic == "phoenix");

        // The row of the other hub goes in first. Were it delivered, it would be the next frame
        // read, so the order proves the filter and no wait for silence is needed.
        cloud_.insert_row("plenwarth_sync_signals", {{"hub_id", "other"}, {"domain", "x"}});
        cloud_.insert_row("plenwarth_sync_signals", {{"hub_id", "r1"}, {"domain", "hub.upgrade"}});
        auto notice = co_await next_phx(*s);
        if (!notice) co_return;
        auto rec = insert_record(*notice);
        CO_ASSERT_TRUE(rec);
        EXPECT_EQ((*rec)["hub_id"], "r1") << "the other hub's row is not delivered";
        EXPECT_EQ((*rec)["domain"], "hub.upgrade");

        EXPECT_TRUE(co_await s->send_text(phx_leave(kTopic, "3")));
        // Waiting for the reply makes sure the service has handled the leave before its count of
        // joined channels is read.
        auto left = co_await next_phx(*s);
        EXPECT_TRUE(left && left->ref == "3");
        EXPECT_EQ(cloud_.realtime_joined(), 0u);
    });
}

// Junk is passed over by next_phx() and counted, while a duplicate is a proper frame and comes
// through twice: neither the socket nor the parser removes repeats.
TEST_F(RealtimeTest, JunkAndDuplicateFramesAreReadAsSuch) {
    test::FakeCloud::RealtimeFault fault;
    fault.junk_frames = true;
    fault.duplicate_events = true;
    // Set before connecting, as the junk has to arrive ahead of the join reply.
    cloud_.set_realtime_fault(fault);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await RealtimeSocket::connect(url());
        if (!s) co_return;
        co_await s->send_text(phx_join(kTopic, "1", join_payload()));
        int skipped = 0;
        auto reply = co_await next_phx(*s, &skipped);
        EXPECT_TRUE(reply && reply->event == "phx_reply");
        EXPECT_EQ(skipped, 4) << "non-JSON, binary, an object without event and an array are "
                                 "not Phoenix frames";
        cloud_.insert_row("plenwarth_sync_signals", {{"hub_id", "r1"}, {"domain", "d"}});
        int inserts = 0;
        // One insert has to give two notices. If the second did not come, this read would wait
        // until run() reports that the scenario did not finish.
        for (int i = 0; i < 2; ++i) {
            auto f = co_await next_phx(*s);
            if (f && insert_record(*f)) ++inserts;
        }
        EXPECT_EQ(inserts, 2);
    });
}

// A refusal is an ordinary phx_reply with the status "error". The socket stays readable and
// reports no error of its own, so a caller has to look at the payload.
TEST_F(RealtimeTest, RefusedJoinCarriesTheServiceAnswer) {
    test::FakeCloud::RealtimeFault fault;
    fault.refuse_join = true;
    fault.refuse_response = {{"reason", "no such table"}};
    cloud_.set_realtime_fault(fault);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await RealtimeSocket::connect(url());
        if (!s) co_return;
        co_await s->send_text(phx_join(kTopic, "1", join_payload()));
        auto reply = co_await next_phx(*s);
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload["status"], "error");
        EXPECT_EQ(reply->payload["response"]["reason"], "no such table");
    });
}

// Each case joins first and then reads under one fault, so what is tested is a socket that breaks
// after a good start.
TEST_F(RealtimeTest, DroppedSilentAndOversizeSocketsEndReads) {
    struct Case {
        const char* name;
        std::function<void(test::FakeCloud::RealtimeFault&)> fault;
        std::function<void()> after_join;
        // Kinds the read may end with (a dropped socket reads as its end or as a
        // reset, by timing); empty: silence, no frame within the wait.
        std::vector<RealtimeError::Kind> expect;
    };
    // For the drop after two frames, the join counts as the first frame and the heartbeat below as
    // the second. The oversize message exceeds the limit by a single byte.
    std::vector<Case> cases = {
        {"dropped by the service",
         [](auto&) {},
         [&] { cloud_.drop_realtime_connections(); },
         {RealtimeError::Kind::Closed, RealtimeError::Kind::Read}},
        {"dropped after the client's second frame",
         [](auto& f) { f.drop_after_frames = 2; },
         [] {},
         {RealtimeError::Kind::Closed, RealtimeError::Kind::Read}},
        {"a message over 1 MiB",
         [](auto& f) { f.oversize_frame = kRealtimeMaxMessage + 1; },
         [] {},
         {RealtimeError::Kind::Read}},
        {"silent after the join", [](auto& f) { f.silent = true; }, [] {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh fault per case; one kept across the loop would carry the settings of earlier
        // cases along.
        test::FakeCloud::RealtimeFault fault;
        tc.fault(fault);
        cloud_.set_realtime_fault(fault);
        run([&]() -> asio::awaitable<void> {
            auto s = co_await joined();
            if (!s) co_return;
            tc.after_join();
            // The result is not checked: in the first case the connection may already be gone. In
            // the case of the second frame, this send is what sets off the drop.
            co_await s->send_text(phx_heartbeat(2));
            if (tc.expect.empty()) {
                EXPECT_FALSE(co_await frame_within(*s, 300ms)) << "no heartbeat reply expected";
                co_return;
            }
            // A plain read, because next_phx() would hide the error kind that is checked next.
            auto f = co_await s->read();
            CO_ASSERT_FALSE(f);
            EXPECT_NE(std::find(tc.expect.begin(), tc.expect.end(), f.error().kind),
                      tc.expect.end())
                << f.error().message;
        });
    }
    // A message of exactly 1 MiB is still read.
    test::FakeCloud::RealtimeFault fault;
    // Together with the case one byte larger this pins the limit as inclusive.
    fault.oversize_frame = kRealtimeMaxMessage;
    cloud_.set_realtime_fault(fault);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await joined();
        if (!s) co_return;
        auto f = co_await s->read();
        CO_ASSERT_TRUE(f);
        EXPECT_EQ(f->data.size(), kRealtimeMaxMessage);
    });
}

TEST_F(RealtimeTest, AFloodOfLargeMessagesIsHeldBackAndDeliveredWholeInOrder) {
    // Messages of 256 KiB, at most two of them queued for the reader.
    RealtimeOptions opts;
    opts.max_message = 256u << 10;
    // 256 KiB is 262,144 bytes, so the queue may hold 524,288 bytes: two full messages and not a
    // byte more.
    const std::size_t limit = 2 * opts.max_message;
    auto ch = RealtimeChannel::open(url(), opts, limit);
    ASSERT_TRUE(ch) << ch.error().text;
    auto& sock = **ch;
    const auto& clock = *system_clock();
    // The deadline is worked out again on each call, so every read gets its own 20 seconds,
    // however long the whole flood takes.
    auto next = [&] { return sock.read(clock, clock.mono() + 20s, {}); };
    // send_text() of the channel returns an error text, or nothing on success, hence ASSERT_FALSE.
    ASSERT_FALSE(sock.send_text(phx_join(kTopic, "1", join_payload())));
    // Takes frames up to and including the join reply, so that the next frame read is message 0 of
    // the flood.
    for (int i = 0; i < 10; ++i) {
        auto f = next();
        ASSERT_TRUE(f && f->kind == PhxIncoming::Kind::Text);
        if (f->data.find("phx_reply") != std::string::npos) break;
    }

    // 32 MiB, far more than the queue and the kernel's buffers hold.
    const int count = 128;
    // Six digits and 262,138 filler bytes make exactly the largest message allowed. The number at
    // the front, "000007" for the eighth, shows the order on arrival.
    for (int i = 0; i < count; ++i)
        cloud_.realtime_broadcast(fmt::format("{:06}", i) + std::string(opts.max_message - 6, 'm'));

    for (int i = 0; i < count; ++i) {
        auto f = next();
        // Until the reader takes them, the messages wait in the service: it
        // cannot have sent them all.
        if (i == 0) {
            // Looked at only with the first message. Later the reader has made room, and the
            // service may rightly have sent everything.
            EXPECT_LT(cloud_.traffic().ws_frames_out, static_cast<std::uint64_t>(count));
        }
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->kind, PhxIncoming::Kind::Text) << i << ": " << f->data.substr(0, 200);
        ASSERT_EQ(f->data.size(), opts.max_message) << i;
        ASSERT_EQ(f->data.substr(0, 6), fmt::format("{:06}", i));
        // Checked after each read, while the service is still refilling the queue; the peak below
        // covers the moments between reads.
        ASSERT_LE(sock.queue_stats().bytes, limit) << i;
    }
    const auto stats = sock.queue_stats();
    EXPECT_EQ(stats.limit, limit);
    EXPECT_LE(stats.peak_bytes, limit);
    EXPECT_EQ(stats.bytes, 0u);
    // The default limit: 64 MiB, or two of the largest messages.
    EXPECT_EQ(realtime_queue_limit(kRealtimeMaxMessage), 64u << 20);
    EXPECT_EQ(realtime_queue_limit(kRealtimeMaxJobMessage), 64u << 20);
    // Two messages of 48 MiB need 96 MiB, more than the 64 MiB floor. For 1 MiB messages two would
    // need just 2 MiB, so the floor applies.
    EXPECT_EQ(realtime_queue_limit(48u << 20), 96u << 20);
}

TEST_F(RealtimeTest, ASendThePeerDoesNotTakeEndsAtItsDeadline) {
    // Once joined, the service reads nothing more: a large send fills the
    // buffers and stalls.
    test::FakeCloud::RealtimeFault fault;
    fault.stall_after_join = true;
    cloud_.set_realtime_fault(fault);
    RealtimeOptions opts;
    // Short, so that the stalled send ends soon; the join before it is small and is sent while the
    // service still reads.
    opts.send_timeout = 300ms;
    auto ch = RealtimeChannel::open(url(), opts);
    ASSERT_TRUE(ch) << ch.error().text;
    auto& sock = **ch;
    ASSERT_FALSE(sock.send_text(phx_join(kTopic, "1", join_payload())));
    // The join reply is not read here, so the service's own count tells when the join is done and
    // the stall has begun. Sending sooner could find a peer that still reads.
    ASSERT_TRUE(test::eventually([&] { return cloud_.realtime_joined() == 1; }, 20s));
    EXPECT_EQ(sock.send_text(std::string(32u << 20, 'h')), "发送超时");
    // The connection is closed: the reader ends with it.
    const auto& clock = *system_clock();
    std::optional<PhxIncoming> last;
    // The join reply may still be queued and comes out first as text, so a few reads are allowed
    // before the end must show.
    for (int i = 0; i < 5; ++i) {
        last = sock.read(clock, clock.mono() + 20s, {});
        if (!last || last->kind == PhxIncoming::Kind::Closed ||
            last->kind == PhxIncoming::Kind::Error)
            break;
    }
    // Nothing here would mean that a read ran into its 20 seconds, so the reader was never told
    // that the connection had ended.
    ASSERT_TRUE(last);
    EXPECT_NE(last->kind, PhxIncoming::Kind::Text);
}

TEST_F(RealtimeTest, ConnectRefusesWhatItCannotTrust) {
    struct Case {
        const char* name;
        std::function<std::string()> url;
        std::optional<std::string> ca;  // replaces SSL_CERT_FILE
        RealtimeError::Kind expect;
    };
    const std::string port = std::to_string(cloud_.port());
    // The first three cases differ from a good connection in one thing each: the key, the host
    // name or the trusted certificates. An empty file as the certificate list leaves no chain to
    // trust. The last two are refused for the form of the address.
    std::vector<Case> cases = {
        {"wrong key", [&] { return url("wrong-key"); }, std::nullopt, RealtimeError::Kind::Connect},
        {"host name not in the certificate",
         [&] { return "wss://localhost:" + port + "/realtime/v1/websocket?apikey=" + kKey; },
         std::nullopt, RealtimeError::Kind::Connect},
        {"chain not trusted", [&] { return url(); }, std::string("/dev/null"),
         RealtimeError::Kind::Connect},
        {"not wss", [&] { return "ws://127.0.0.1:" + port + "/realtime/v1/websocket"; },
         std::nullopt, RealtimeError::Kind::Connect},
        {"user-info", [&] { return "wss://u@127.0.0.1:" + port + "/realtime/v1/websocket"; },
         std::nullopt, RealtimeError::Kind::Connect},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Lives for one pass of the loop, so the fixture's certificate file is back in force
        // before the next case. It has to be set before connect() is called.
        std::optional<test::ScopedEnv> other_ca;
        if (tc.ca) other_ca.emplace("SSL_CERT_FILE", *tc.ca);
        run([&]() -> asio::awaitable<void> {
            auto s = co_await RealtimeSocket::connect(tc.url());
            CO_ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind, tc.expect) << s.error().message;
            // In the cases with the right key in the URL, the message must not quote that URL in
            // full.
            EXPECT_EQ(s.error().message.find(kKey), std::string::npos) << s.error().message;
        });
    }
    // A count of zero shows that no case got as far as a joined channel.
    EXPECT_EQ(cloud_.realtime_joined(), 0u);
}

TEST_F(RealtimeTest, ConnectGivesUpOnASilentServer) {
    // A TCP listener that accepts and never speaks TLS.
    asio::io_context server_io;
    // Port 0 lets the system choose a free port, which is read back on the next line.
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    run([&]() -> asio::awaitable<void> {
        RealtimeOptions opts;
        opts.connect_timeout = 300ms;
        auto s = co_await RealtimeSocket::connect(
            "wss://127.0.0.1:" + std::to_string(port) + "/realtime/v1/websocket", opts);
        CO_ASSERT_FALSE(s);
        // A kind of its own, apart from the Connect of the refusals, so callers can tell a silent
        // server from one that said no.
        EXPECT_EQ(s.error().kind, RealtimeError::Kind::Timeout) << s.error().message;
    });
}

TEST_F(RealtimeTest, AJoinWithoutAnEqualityFilterIsRefused) {
    // The config is built with a valid filter and the filter then removed, which leaves a join for
    // the whole table.
    json whole_table = phx_insert_config("plenwarth_sync_signals", {"hub_id=eq.r1"});
    whole_table["config"]["postgres_changes"][0].erase("filter");
    // In the third payload the first filter is good and the second has an empty value: one bad
    // filter is enough to refuse the whole join.
    const std::vector<json> payloads{
        whole_table,
        phx_insert_config("plenwarth_sync_signals", {"hub_id=in.(r1,r2)"}),
        phx_insert_config("plenwarth_sync_signals", {"hub_id=eq.r1", "hub_id=eq."}),
    };
    for (const auto& payload : payloads) {
        run([&]() -> asio::awaitable<void> {
            auto s = co_await RealtimeSocket::connect(url());
            CO_ASSERT_TRUE(s);
            co_await s->send_text(phx_join(kTopic, "1", payload));
            auto reply = co_await next_phx(*s);
            CO_ASSERT_TRUE(reply);
            EXPECT_EQ(reply->payload["status"], "error") << payload.dump();
        });
    }
    // Read after all three attempts, so a join that was answered with an error but still
    // registered would show here.
    EXPECT_EQ(cloud_.realtime_joined(), 0U);
}

}  // namespace
}  // namespace plenwarth::cloud
