// The local API server on loopback with real clients: a Beast client, a
// browser-like client with an Origin header, the pairing flow against the fake
// cloud, the idle and connection limits, and the port probe against several
// kinds of peers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/build_info.hpp"
#include "base/crypto.hpp"
#include "commands/hub_commands.hpp"
#include "config/pairing.hpp"
#include "diag/diag_report.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/held_answer.hpp"
#include "localapi/probe.hpp"
#include "localapi/ws.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/core/ws_client.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;
using test::WsClient;

// The Origin under which the page clients connect. A web binding belongs to its Origin, so the
// binding built by hand further down must carry this same value as the page that later uses its
// token.
const std::string kOrigin = "https://app.trevolan.example";

// Nothing runs until a test calls start(), which leaves room to set the environment, fill the fake
// cloud and choose server options first. After that, `state` and `port` are those of the running
// station, and tests use them to look behind the socket answers.
class WsServerTest : public test::SandboxTest {
protected:
    // An unpaired station with a pairing code, serving on a free port.
    void start(WsServerOptions opts = {}) {
        test::TestStationOptions o;
        o.config.hub.hub_id = "hub-local-1";
        // With the page token cleared, a page has to earn its token through the pairing requests
        // instead of starting out with one.
        o.page_token.clear();
        o.clock = clock;
        o.home = home();
        o.server = std::move(opts);
        auto started = test::TestStation::start(std::move(o));
        ASSERT_TRUE(started) << started.error();
        station = std::move(*started);
        state = station->state();
        port = station->port();
    }
    // Time for pairing codes and lockouts moves only when a test calls advance(), so their limits
    // can be checked to the second without waiting.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    std::uint16_t port = 0;
};

// Returns the whole answer, not just the proof, so callers can look at the refusal as well. In
// these tests "234567" is the code the station accepts and "000000" a wrong one.
json pair_begin(WsClient& c, const std::string& code) {
    return c.request({{"id", "b"}, {"action", "hub.pair_begin"}, {"params", {{"code", code}}}});
}

TEST_F(WsServerTest, RequestsAnsweredInOrderBinaryIgnoredStatusRunning) {
    start();
    EXPECT_EQ(state->ws_status(), WsStatus::Running);
    WsClient c(port);
    c.send_text(R"({"id":"1","action":"hub.info"})");
    c.send_text(R"({"id":"2","action":"nope"})");
    // Four frames go out but only three answers are read. The third must belong to the "{}" after
    // this binary frame: had the binary frame been answered too, the answers would be out of step.
    c.send_binary("\x01\x02");
    c.send_text("{}");
    EXPECT_EQ(json::parse(*c.recv_text())["id"], "1");
    // An unknown action is refused as such, token or not.
    EXPECT_EQ(json::parse(*c.recv_text())["error"]["code"], "BAD_REQUEST");
    auto bad = json::parse(*c.recv_text());
    // "{}" carries no id to echo, so the refusal comes back with an empty one.
    EXPECT_EQ(bad["id"], "");
    EXPECT_EQ(bad["error"]["code"], "BAD_REQUEST");
}

TEST_F(WsServerTest, EventsReachEveryPageAfterItsOwnResponse) {
    start();
    WsClient a(port), b(port, kOrigin);
    // Subscriptions are made right after the handshake: one round trip each ensures it.
    a.request({{"id", "x"}, {"action", "hub.info"}});
    b.request({{"id", "x"}, {"action", "hub.info"}});
    state->events.send(HubEvent{HubEvent::DeviceStatusChanged{"scale:1", "ready"}});
    // The round trips above also consumed each page's own answer, so the next frame on either
    // connection has to be the event.
    for (WsClient* c : {&a, &b}) {
        auto ev = json::parse(*c->recv_text());
        EXPECT_EQ(ev["event"], "device.status_changed");
        EXPECT_EQ(ev["data"]["state"], "ready");
    }
}

TEST_F(WsServerTest, PairingFlowEndToEndAgainstTheCloud) {
    test::FakeCloud cloud;
    // Names the fake cloud's CA file for the TLS client. It is set before start() and holds until
    // the test body ends, so it covers the station's calls to the cloud.
    test::ScopedEnv ca("SSL_CERT_FILE", test::FakeCloud::ca_file().string());
    // The row must exist as "pending" before the page completes pairing, because activation turns
    // this row "active". Without it the pairing ends as in
    // ActivationRefusedTwiceLeavesThePendingBinding.
    cloud.bindings().put_row("row-1", {"pending", "org-1", nullptr, "anon-key"});
    start();
    WsClient page(port, kOrigin);

    // Pairing takes two steps: the code buys a proof, and the proof, sent with the cloud row's
    // details, buys the token. Only that token opens the binding requests below.
    auto begun = pair_begin(page, "234567");
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    const std::string proof = begun["data"]["proof"];
    auto done = page.request({{"id", "c"},
                              {"action", "hub.pair_complete"},
                              {"params",
                               {{"proof", proof},
                                {"org_id", "org-1"},
                                {"hub_row_id", "row-1"},
                                {"device_token", "dev-tok"},
                                {"brand", "trevolan"},
                                {"api_base", cloud.base_url()},
                                {"supabase_url", "http://localhost:54321/"},
                                {"supabase_anon_key", "anon-key"}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // The key is present only when the cloud has not confirmed the binding, so its absence means
    // activation finished within this very request.
    EXPECT_FALSE(done["data"].contains("activate_pending"));
    const std::string token = done["data"]["token"];
    EXPECT_EQ(cloud.bindings().row("row-1")->state, "active");
    auto activate = cloud.requests().back();
    // The device token itself is not what this header carries: the cloud gets its SHA-256 in hex.
    // back() is the latest request the fake cloud recorded, here the activation.
    EXPECT_EQ(activate.header("x-hub-device-proof"), sha256_hex("dev-tok"));
    EXPECT_EQ(state->config.read([](const HubConfig& c) { return c.cloud.supabase_url; }),
              "http://localhost:54321");
    EXPECT_TRUE(state->roster_wake.try_take());

    auto list = page.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", token}});
    ASSERT_EQ(list["ok"], true) << list.dump();
    ASSERT_EQ(list["data"]["bindings"].size(), 1u);
    EXPECT_EQ(list["data"]["bindings"][0]["state"], "active");
    EXPECT_EQ(list["data"]["bindings"][0]["brand"], "trevolan");

    auto renamed =
        page.request({{"id", "r"},
                      {"action", "hub.binding_rename"},
                      {"token", token},
                      {"params", {{"hub_row_id", "row-1"}, {"display_name", "打包台 1"}}}});
    ASSERT_EQ(renamed["ok"], true) << renamed.dump();
    EXPECT_EQ(renamed["data"]["display_name"], "打包台 1");
    // Sent without a token: hub.info reports the cloud row and the new display name to a page that
    // proves nothing.
    auto info = page.request({{"id", "i"}, {"action", "hub.info"}});
    EXPECT_EQ(info["data"]["cloud_hub_id"], "row-1");
    EXPECT_EQ(info["data"]["display_name"], "打包台 1");

    // The proof was used up; the same token from another origin is refused.
    auto again = page.request(
        {{"id", "c2"},
         {"action", "hub.pair_complete"},
         {"params",
          {{"proof", proof}, {"org_id", "o"}, {"hub_row_id", "h"}, {"device_token", "d"}}}});
    EXPECT_EQ(again["error"]["code"], "INVALID_TOKEN");
    // The token is the valid one from above and only the Origin differs, so the refusal shows that
    // a token counts only together with the Origin it was issued to.
    WsClient other(port, "https://evil.example");
    EXPECT_EQ(
        other.request(
            {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", token}})["error"]["code"],
        "INVALID_TOKEN");
}

TEST_F(WsServerTest, ActivationRefusedTwiceLeavesThePendingBinding) {
    test::FakeCloud cloud;
    test::ScopedEnv ca("SSL_CERT_FILE", test::FakeCloud::ca_file().string());
    // No row is put into the fake cloud, so the activation of "row-missing" cannot succeed.
    start();
    WsClient page(port, kOrigin);
    const std::string proof = pair_begin(page, "234567")["data"]["proof"];
    auto done = page.request({{"id", "c"},
                              {"action", "hub.pair_complete"},
                              {"params",
                               {{"proof", proof},
                                {"org_id", "org-1"},
                                {"hub_row_id", "row-missing"},
                                {"device_token", "dev"},
                                {"api_base", cloud.base_url()}}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // A failed activation does not fail the pairing: the answer is still ok, with this flag set,
    // and the binding is kept as Pending. The roster wake is raised just as after a full success.
    EXPECT_EQ(done["data"]["activate_pending"], true);
    EXPECT_EQ(state->bindings.read(
                  [](const BindingsStore& s) { return s.find_by_key("row-missing")->state; }),
              BindingState::Pending);
    EXPECT_TRUE(state->roster_wake.try_take());
}

TEST_F(WsServerTest, WrongCodesLockTheOriginAndTheStation) {
    start();
    WsClient a(port, "https://a.example"), b(port, "https://b.example");
    // Failures are counted per Origin and also for the station as a whole. Two from `a` and three
    // from `b` make the five that lock the station, although `a` alone has only two.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pair_begin(a, "000000")["error"]["code"], "INVALID_CODE");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pair_begin(b, "000000")["error"]["code"], "INVALID_CODE");
    // Five failures in all lock every page, even with the right code.
    auto locked = pair_begin(a, "234567");
    EXPECT_EQ(locked["error"]["message"], "配对尝试过于频繁，已锁定 5 分钟，请稍后再试");
    WsClient c(port, "https://c.example");
    // `c` has not failed once and sends the right code, yet it is refused while the lock holds,
    // under the same error code as a wrong code.
    EXPECT_EQ(pair_begin(c, "234567")["error"]["code"], "INVALID_CODE");
    // 300 seconds are the 5 minutes named in the message. The lock is already over at exactly that
    // age, not one second later.
    clock->advance(std::chrono::seconds(300));
    EXPECT_EQ(pair_begin(c, "234567")["ok"], true);
}

TEST_F(WsServerTest, PreviousCodeHoldsForItsGraceOnly) {
    start();
    // The rotation is stamped with the manual clock's time, so "234567" becomes the previous code
    // and its grace starts at a known moment.
    state->config.write([&](HubConfig& c) { rotate_pairing_code(c.hub, clock->now()); });
    WsClient page(port, kOrigin);
    EXPECT_EQ(pair_begin(page, "234567")["ok"], true);
    // Checks both sides of the edge: the old code still works at 23:59:59 after the rotation and
    // is refused at exactly 24:00:00, so the end of the grace is exclusive.
    clock->advance(std::chrono::hours(24) - std::chrono::seconds(1));
    EXPECT_EQ(pair_begin(page, "234567")["ok"], true);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(pair_begin(page, "234567")["error"]["code"], "INVALID_CODE");
    const std::string current =
        state->config.read([](const HubConfig& c) { return c.hub.pairing_code; });
    EXPECT_EQ(pair_begin(page, current)["ok"], true);
}

TEST_F(WsServerTest, LegacyPairWithoutOriginGivesAWorkingToken) {
    start();
    WsClient tool(port);
    auto paired =
        tool.request({{"id", "p"}, {"action", "hub.pair"}, {"params", {{"code", "234567"}}}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    // The token passes the check, yet the list is empty: the one-step hub.pair creates no binding
    // entry, unlike hub.pair_complete.
    auto list = tool.request(
        {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", paired["data"]["token"]}});
    EXPECT_EQ(list["data"], json({{"bindings", json::array()}}));
    // The code is compared as sent. A leading space is not trimmed, so an otherwise right code is
    // refused.
    EXPECT_EQ(tool.request({{"id", "p"},
                            {"action", "hub.pair"},
                            {"params", {{"code", " 234567"}}}})["error"]["code"],
              "INVALID_CODE");
}

TEST_F(WsServerTest, IdleUnauthenticatedConnectionsAndSilentSocketsAreClosed) {
    WsServerOptions opts;
    // The two limits cover different stages: the first a socket that has not finished the upgrade,
    // the second an upgraded page without a checked token. Both run in real time; the manual clock
    // is not advanced here.
    opts.handshake_timeout = std::chrono::milliseconds(300);
    opts.unauthenticated_idle = std::chrono::milliseconds(400);
    start(opts);
    // A bare TCP connection that never sends a request head.
    asio::io_context io;
    tcp::socket bare(io);
    bare.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // An upgraded page that never proves a token.
    WsClient idle(port, kOrigin);
    char byte;
    boost::system::error_code ec;
    bare.read_some(asio::buffer(&byte, 1),
                   ec);  // returns when the server closes (bounded by the time-out)
    EXPECT_TRUE(ec);
    EXPECT_TRUE(idle.closed_by_peer());
}

// The limit on a connection without a token check ends when its first token
// is judged, not when that request is answered: a page whose first checked
// request waits on the cloud past the limit keeps its connection.
TEST_F(WsServerTest, AFirstCheckedRequestThatRunsPastTheLimitKeepsItsConnection) {
    test::FakeCloud cloud;
    test::ScopedEnv ca("SSL_CERT_FILE", test::FakeCloud::ca_file().string());
    cloud.bindings().put_row("row-1", {"pending", "org-1", nullptr, "anon-key"});
    WsServerOptions opts;
    opts.unauthenticated_idle = std::chrono::milliseconds(1000);
    start(opts);
    // A binding of the page that waits for the cloud's confirmation: its
    // token confirms it, through the cloud.
    const std::string salt =
        state->config.read([](const HubConfig& c) { return c.hub.token_salt; });
    // Builds what an unfinished pairing leaves behind. The local token is stored only as a hash
    // with the station's own salt, so the salt has to be read from the running config for
    // "tok-pending" to match.
    auto entry = BindingEntry::new_pending(kOrigin, "trevolan", "org-1", "Org", "row-1",
                                           BindingKind::Web, *clock);
    entry.local_token_hash = hash_token(salt, "tok-pending");
    entry.device_token_hash = sha256_hex("dev-tok");
    entry.api_base = cloud.base_url();
    ASSERT_TRUE(state->bindings.write([&](BindingsStore& s) { return s.upsert(entry); }));
    test::HeldAnswer held;
    // Holds back the cloud's answer to the activation until release(), which keeps the page's
    // request running for as long as the test needs.
    cloud.set_fault("POST /api/plenwarths/{id}/{action}", held.fault_serving_others());

    WsClient page(port, kOrigin);
    WsClient later(port, kOrigin);  // opened after `page`: its limit ends after page's
    page.send_text(json{{"id", "a"},
                        {"action", "hub.binding_activate"},
                        {"token", "tok-pending"},
                        {"params", {{"hub_row_id", "row-1"}}}}
                       .dump());
    // The request must have reached the cloud before the wait on `later` begins. Otherwise the
    // page's connection could be judged while its token had not yet been looked at.
    ASSERT_TRUE(held.wait_entered()) << "the activation never reached the cloud";
    // `later` is closed at its limit: `page`'s limit, had it still run, has
    // passed as well while its request waited on the cloud.
    EXPECT_TRUE(later.closed_by_peer());
    held.release();
    const auto answer = page.recv_text();
    ASSERT_TRUE(answer) << "the page was closed while its first checked request ran";
    EXPECT_EQ(json::parse(*answer)["id"], "a");
    EXPECT_EQ(json::parse(*answer)["ok"], true);
    // A request without a token still works on this connection, so the passed check counts for the
    // connection and not just for the request that carried it.
    EXPECT_EQ(page.request({{"id", "i"}, {"action", "hub.info"}})["ok"], true);
}

TEST_F(WsServerTest, PlainHttpRequestGetsNoReply) {
    start();
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[64];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Zero bytes with eof is an orderly close. An HTTP error reply would give a count above zero,
    // and a reset would give another error.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
    // The server goes on serving.
    WsClient c(port);
    EXPECT_EQ(c.request({{"id", "1"}, {"action", "hub.info"}})["ok"], true);

    // One diagnostic warning for the refused request; a bare TCP connection
    // that sends nothing is only a port probe and raises none.
    {
        tcp::socket bare(io);
        bare.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    std::vector<StoredDiagEvent> queued;
    // The warning is written apart from the socket's close, so the queue is polled: up to 200
    // tries 20 ms apart, about 4 seconds, ending at the first event found.
    for (int i = 0; i < 200 && queued.empty(); ++i) {
        queued = diag_report::read_queue_in(log_dir());
        if (queued.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].level, "warning");
    EXPECT_EQ(queued[0].step, "ws");
    EXPECT_EQ(queued[0].error_code, "WS_HANDSHAKE_FAILED");
    EXPECT_EQ(queued[0].message, "WS 握手失败（请求不符合 WebSocket 升级要求）");
}

TEST_F(WsServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    WsServerOptions opts;
    opts.max_connections = 2;
    start(opts);
    // Stores a known token without going through pairing. The hash matches only while the
    // station's token salt is "salt", so this literal has to follow the test station's config.
    state->config.write([](HubConfig& c) { c.hub.token_hash = hash_token("salt", "tok"); });
    // Asks for the bindings list because that request needs a token. An ok answer proves the
    // connection passed a check, which hub.info would not show.
    auto paired = [](WsClient& c) {
        return c.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", "tok"}})["ok"] ==
               true;
    };
    // Every place holds a page that passed a token check: a newcomer is closed.
    WsClient a(port), b(port);
    ASSERT_TRUE(paired(a));
    ASSERT_TRUE(paired(b));
    // Both the connect and the request stand inside the block, since the close may surface in
    // either one. The one-second limit bounds the wait.
    EXPECT_THROW(
        {
            WsClient c(port, std::nullopt, std::chrono::seconds(1));
            c.request({{"id", "1"}, {"action", "hub.info"}});
        },
        std::exception);
    a.drop();
    // The freed place is usable again once the server notices the close.
    bool reconnected = false;
    // The server learns of the dropped connection at its own pace, so a refused try counts as "not
    // yet" and is repeated after 20 ms, at most 50 times.
    for (int i = 0; i < 50 && !reconnected; ++i) {
        try {
            WsClient c(port);
            reconnected = c.request({{"id", "1"}, {"action", "hub.info"}})["ok"] == true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(reconnected);
}

TEST_F(WsServerTest, PortTakenByAStationLeavesThisServerOff) {
    start();
    HubConfig cfg;
    cfg.hub.hub_id = "second";
    // The second station gets its own directory below the sandbox home, so the two share the port
    // but no files. Finding a running station there ends the second server without a recorded port
    // owner.
    auto second_state = HubState::with_base_dir(std::move(cfg), home() / "second", clock);
    WsServerOptions opts;
    opts.port = port;
    auto second = WsServer::start(second_state, opts);
    EXPECT_FALSE(second->wait_bound());
    EXPECT_TRUE(second->finished());
    EXPECT_EQ(second_state->ws_status(), WsStatus::PortInUseOwn);
    EXPECT_FALSE(second_state->port_owner());
}

TEST_F(WsServerTest, ForcedTakeoverRefusesAnOwnerItCannotIdentify) {
    start();
    EXPECT_EQ(*commands::cmd_force_takeover_port(state),
              json({{"alreadyRunning", true}, {"ok", true}}));
    // The status is set by hand while the station's server goes on running. No port owner was ever
    // recorded, so the command has only "unknown" to go by and must refuse.
    state->set_ws_status(WsStatus::PortInUseOther);
    auto refused = commands::cmd_force_takeover_port(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "占用端口的不是自家旧版 Plenwarth（定性 unknown），不能强制结束");
    EXPECT_FALSE(state->port_takeover());
}

// ---- the probe against peers of every kind ----------------------------------------------

// A loopback listener whose connections are served by `serve` on its own thread.
class Peer {
public:
    explicit Peer(std::function<void(tcp::socket)> serve)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Connections are served one after another on this thread, so `serve` has to return before
        // the next probe attempt is accepted. Eight rounds are more than the four attempts that
        // quick() allows.
        thread_ = std::thread([this, serve] {
            for (int i = 0; i < 8; ++i) {
                boost::system::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec || stop_) return;
                serve(std::move(s));
            }
        });
    }
    ~Peer() {
        // The flag must be set before the connection below: that connection wakes the blocking
        // accept, and the thread then sees the flag and returns. In the other order it could serve
        // the wake-up connection and block again, and join() would hang.
        stop_ = true;
        try {
            tcp::socket s(io_);
            s.connect(acceptor_.local_endpoint());
        } catch (...) {
        }
        thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

private:
    // Declared before the acceptor, which is built on it. The thread starts in the constructor's
    // body, once all members, `stop_` included, are ready.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A WebSocket peer that accepts, reads the request and answers `first` (or nothing).
void ws_answer(tcp::socket s, std::optional<std::string> first, bool binary = false) {
    beast::websocket::stream<tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    // Waits for the probe's request, so the answer is not sent ahead of the question.
    ws.read(buf, ec);
    if (first) {
        ws.binary(binary);
        ws.write(asio::buffer(*first), ec);
    }
    // Keeps the connection open after the answer, or in place of one. Returning at once would
    // close the socket, and the silent peer would look like one that hung up instead of one that
    // ran into the response time-out.
    ws.read(buf, ec);  // until the probe drops the connection
}

ProbePolicy quick() {
    ProbePolicy p;
    // Three pauses between tries allow four attempts in all, the 4 expected in the table below. A
    // silent peer thus costs about 4 x 300 + 3 x 10 = 1230 ms.
    p.backoff_ms = {10, 10, 10};
    p.connect_timeout = std::chrono::milliseconds(500);
    p.response_timeout = std::chrono::milliseconds(300);
    return p;
}

TEST_F(WsServerTest, ProbeOfAStationOfThisInstallation) {
    start();
    auto attempts =
        probe_peer_with_retry_on("ws://127.0.0.1:" + std::to_string(port), quick(), "hub-local-1");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].cls, ProbeClass::Family);
    EXPECT_EQ(attempts[0].peer_version, std::string(build_version()));
    EXPECT_EQ(startup_decision(attempts).kind, StartupVerdict::Kind::Yield);
    // The same id in other letter case is a different installation: ids are compared exactly.
    EXPECT_EQ(probe_peer_with_retry_on("ws://127.0.0.1:" + std::to_string(port), quick(),
                                       "HUB-LOCAL-1")[0]
                  .cls,
              ProbeClass::Foreign);
}

TEST(Probe, PeersOfEveryKind) {
    // `attempts` tells whether a result is final. Uncertain outcomes, such as silence or an
    // unreadable frame, are retried until the pauses run out (4); a clear outcome of either kind
    // ends the probe after the first try (1).
    struct Case {
        const char* why;
        std::function<void(tcp::socket)> serve;
        ProbeClass cls;
        ProbeReason reason;
        std::size_t attempts;
    };
    const std::vector<Case> cases{
        {"never answers", [](tcp::socket s) { ws_answer(std::move(s), std::nullopt); },
         ProbeClass::Uncertain, ProbeReason::ResponseTimeout, 4},
        {"plain HTTP 404",
         [](tcp::socket s) {
             beast::flat_buffer b;
             beast::http::request<beast::http::string_body> req;
             boost::system::error_code ec;
             beast::http::read(s, b, req, ec);
             beast::http::response<beast::http::string_body> res{beast::http::status::not_found,
                                                                 11};
             res.body() = "nope";
             // Sets the Content-Length to the 4 bytes of "nope", so the reply is a complete HTTP
             // message and the handshake fails on its content, not on a cut-off response.
             res.prepare_payload();
             beast::http::write(s, res, ec);
         },
         ProbeClass::NotHub, ProbeReason::HandshakeFailed, 1},
        {"garbled first frame", [](tcp::socket s) { ws_answer(std::move(s), "not json {"); },
         ProbeClass::Uncertain, ProbeReason::Garbled, 4},
        {"binary first frame", [](tcp::socket s) { ws_answer(std::move(s), "x", true); },
         ProbeClass::Uncertain, ProbeReason::Garbled, 4},
        {"bare TCP listener that closes", [](tcp::socket s) { s.close(); }, ProbeClass::NotHub,
         ProbeReason::HandshakeFailed, 1},
        {"legacy station",
         [](tcp::socket s) {
             ws_answer(std::move(s), R"({"ok":true,"data":{"app":"trevolan-plenwarth"}})");
         },
         ProbeClass::Legacy, ProbeReason::Ok, 1},
        {"ok as text",
         [](tcp::socket s) {
             // Valid JSON, hence not Garbled, but "ok" is a string. Only the boolean true counts,
             // so the right app name does not help.
             ws_answer(std::move(s), R"({"ok":"true","data":{"app":"trevolan-plenwarth"}})");
         },
         ProbeClass::NotHub, ProbeReason::NotHub, 1},
        {"event first",
         [](tcp::socket s) { ws_answer(std::move(s), R"({"event":"scale.weight","data":{}})"); },
         ProbeClass::NotHub, ProbeReason::NotHub, 1},
        {"version and platform, empty id",
         [](tcp::socket s) {
             // No app name here: version and platform together are enough to recognise a station.
             // The empty id counts as no id, which makes it Legacy and not Foreign.
             ws_answer(std::move(s),
                       R"({"ok":true,"data":{"version":"1","platform":"x","hub_local_id":""}})");
         },
         ProbeClass::Legacy, ProbeReason::Ok, 1},
    };
    for (const auto& c : cases) {
        Peer peer(c.serve);
        auto attempts = probe_peer_with_retry_on(peer.url(), quick(), "hub-local-1");
        // Must be an ASSERT: back() below needs at least one attempt in the list.
        ASSERT_EQ(attempts.size(), c.attempts) << c.why;
        EXPECT_EQ(attempts.back().cls, c.cls) << c.why;
        EXPECT_EQ(attempts.back().reason, c.reason) << c.why;
    }
}

TEST(Probe, NothingListening) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Its number is read before close(), after which a
    // connection to it is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    auto attempts =
        probe_peer_with_retry_on("ws://127.0.0.1:" + std::to_string(port), quick(), "x");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].cls, ProbeClass::NoPeer);
    EXPECT_EQ(attempts[0].reason, ProbeReason::Refused);
    // A refused connection is a clear answer, so one attempt is enough and the startup goes ahead
    // normally, in contrast to the Yield for a station of the same installation.
    EXPECT_EQ(startup_decision(attempts).kind, StartupVerdict::Kind::Normal);
}

}  // namespace
}  // namespace plenwarth
