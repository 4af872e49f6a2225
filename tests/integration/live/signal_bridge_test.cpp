// The signalling bridge of one live session against the fake cloud's live
// model, with a scripted peer in place of the WebRTC thread and a manual
// clock driving the poll ticks.
#include "live/signal_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "base/async_wait.hpp"
#include "config/live_debug.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeLive;
using test::FakeMachineApi;
using test::FakeResponse;

constexpr const char* kKey = "live-anon-key";
constexpr const char* kRow = "hub-row-1";
// Polls (GET) and the posted answer (POST) share this path, which is why gets() filters by method.
constexpr const char* kSignalPath = "/api/wms/dezi-zidado/sessions/live/signal";

// What the bridge did to its peer, and the events the test makes it send.
struct PeerScript {
    // The snapshot the peer sends as it ends: the bridge never looks inside,
    // so a stand-in object under the snapshot's type shows it is passed on.
    std::shared_ptr<int> body = std::make_shared<int>(7);
    // The aliasing constructor shares ownership with `body` and keeps its address under another
    // type. The pointer may be compared but never dereferenced, and `body` has to be declared
    // first because this initializer reads it.
    std::shared_ptr<const LivePeerDiag> snapshot{body,
                                                 reinterpret_cast<const LivePeerDiag*>(body.get())};
    // The bridge's thread records commands while the test's thread reads them, so both go through
    // this lock.
    std::mutex mu;
    std::vector<std::string> commands;  // "offer:<sdp>", "ice:<line>", "close"
    LinkEventQueue events;
    bool end_on_close = true;  // a close makes the peer send a snapshot and end
    bool ended = false;

    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return commands;
    }
};

// Turns the bridge's calls into entries of the shared script. The script is held by shared_ptr, so
// the test can still read it after the bridge has destroyed its peer.
class ScriptedPeer : public PeerLink {
public:
    explicit ScriptedPeer(std::shared_ptr<PeerScript> s) : s_(std::move(s)) {}
    void offer(std::string sdp) override { record("offer:" + sdp); }
    void candidate(std::string line) override { record("ice:" + line); }
    void close() override {
        record("close");
        bool end = false;
        {
            std::lock_guard lock(s_->mu);
            // Decided under the lock, with `ended` set in the same step, so a second close() is
            // recorded but pushes no second snapshot. The pushes follow once the lock is released.
            end = s_->end_on_close && !s_->ended;
            if (end) s_->ended = true;
        }
        if (end) {
            // The snapshot goes in before the queue is closed, so a bridge that drains to the end
            // of the queue meets it.
            s_->events.push(LinkDiag{s_->snapshot});
            s_->events.close();
        }
    }
    LinkEventQueue& events() override { return s_->events; }
    // There is no thread behind this peer, so a join succeeds at once.
    bool join(std::chrono::milliseconds) override { return true; }

private:
    void record(std::string c) {
        std::lock_guard lock(s_->mu);
        s_->commands.push_back(std::move(c));
    }
    std::shared_ptr<PeerScript> s_;
};

// One call of report_peer_end. The raw pointer serves only for comparing identity with the
// script's snapshot, which peer_ keeps alive.
struct EndReport {
    std::string outcome;
    const LivePeerDiag* diag;  // the snapshot passed on, or null
};

// Two threads share this fixture: thread_ runs io_ and with it the bridge, while the test's thread
// moves the manual clock, changes the fake cloud and pushes peer events. Bridge time passes only
// when a test advances the clock; the waits for results run on real time.
class SignalBridgeTest : public ::testing::Test {
protected:
    SignalBridgeTest() : live_(cloud_) {
        cloud_.set_credentials({.key = kKey, .hub_row_id = kRow});
        init_live_debug_params(LiveDebugParams{});
        // The state a claimed session starts from: s1 mapped to its camera, and a feed slot
        // stamped with the current time. Later checks of `since` compare against this stamp.
        registry_->sessions["s1"] = "cam1";
        registry_->feeds["cam1"] =
            FeedSlot{ring_, std::make_shared<std::atomic<bool>>(false), clock_->mono()};
    }
    ~SignalBridgeTest() override {
        work_.reset();
        io_.stop();
        // The join comes before any member is destroyed, since the coroutine uses them from that
        // thread. A test that never calls start() has no thread to join.
        if (thread_.joinable()) thread_.join();
        init_live_debug_params(LiveDebugParams{});
    }

    cloud::MachineApi api() const {
        CloudSection c = cloud_.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        return *cloud::MachineApi::from_cloud(c, std::nullopt);
    }

    // Starts the bridge of session s1 (camera cam1) on the test's runtime.
    void start(bool peer_starts = true) {
        BridgeEnv env;
        env.clock = clock_;
        env.start_peer = [this, peer_starts](std::uint32_t, std::shared_ptr<FrameRing>)
            -> std::expected<std::unique_ptr<PeerLink>, std::string> {
            // An error here stands for a peer that could not be started; the bridge then has to
            // report the session as failed itself.
            if (!peer_starts) return std::unexpected("no thread");
            return std::make_unique<ScriptedPeer>(peer_);
        };
        env.report_peer_end = [this](std::string_view session, std::string_view camera,
                                     std::string_view outcome,
                                     std::shared_ptr<const LivePeerDiag> diag) {
            EXPECT_EQ(session, "s1");
            EXPECT_EQ(camera, "cam1");
            // The callback runs on the runtime's thread while reports() copies the list from the
            // test's.
            std::lock_guard lock(mu_);
            reports_.push_back({std::string(outcome), diag.get()});
        };
        cloud::ClaimedLiveSession s;
        s.session_id = "s1";
        s.camera_id = camera_;
        s.expires_at = "2026-12-18T00:00:00Z";
        // The completion handler fires whether the coroutine returns or throws, so ended() cannot
        // hang on an exception. Spawning before the thread exists means the bridge is already
        // queued when run() begins.
        boost::asio::co_spawn(io_, live_session_bridge(api(), s, ring_, registry_, 15, env),
                              [this](std::exception_ptr) { done_.set_value(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    // Lets one poll tick come (the bridge is parked on its pause first).
    void tick() {
        // If the clock moved before the bridge had set its timer, the pause would be counted from
        // the later time and this tick would be lost.
        ASSERT_TRUE(test::parked(*clock_, 1));
        clock_->advance(500ms);
    }
    // Waits until the fake has answered `n` polls in all (scripted replies
    // included).
    std::vector<test::FakeRequest> gets() {
        std::vector<test::FakeRequest> out;
        for (auto& r : cloud_.machine_api().requests(kSignalPath))
            if (r.method == "GET") out.push_back(std::move(r));
        return out;
    }
    bool polls(std::size_t n) {
        // Compares with >=, so a poll more than expected does not fail the wait. The 20 s are real
        // time, not the manual clock's.
        return test::eventually([&] { return gets().size() >= n; }, 20s);
    }
    // May be asked again, because wait_for does not consume the future.
    bool ended() { return done_future_.wait_for(20s) == std::future_status::ready; }
    std::vector<EndReport> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakeLive live_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FrameRing> ring_ = std::make_shared<FrameRing>();
    std::shared_ptr<LiveRegistry> registry_ = std::make_shared<LiveRegistry>();
    std::shared_ptr<PeerScript> peer_ = std::make_shared<PeerScript>();
    boost::asio::io_context io_;
    // Keeps io_.run() from returning when the runtime has nothing to do; the destructor releases
    // it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
    std::promise<void> done_;
    std::future<void> done_future_ = done_.get_future();
    std::mutex mu_;
    std::vector<EndReport> reports_;
    std::string camera_ = "cam1";  // the claimed session's camera id, as the cloud wrote it
};

TEST_F(SignalBridgeTest, SignalsReachThePeerInOrderAndAfterIsTheHighestSeq) {
    // One reply with every odd shape at once: sequence numbers out of order, negative, fractional
    // and missing, an unknown kind, and candidates that are empty or only blanks.
    cloud_.machine_api().script(
        kSignalPath,
        {FakeMachineApi::receipt(
            {{"signals",
              json::array({{{"seq", 5}, {"kind", "offer"}, {"payload", {{"sdp", "v=0 offer"}}}},
                           {{"seq", 9}, {"kind", "ice"}, {"payload", {{"candidate", "cand-a"}}}},
                           {{"seq", 7}, {"kind", "ice"}, {"payload", {{"candidate", " cand-b "}}}},
                           {{"seq", 8}, {"kind", "ice"}, {"payload", {{"candidate", " \t"}}}},
                           {{"seq", 11}, {"kind", "hello"}},
                           {{"seq", -20}, {"kind", "ice"}, {"payload", {{"candidate", ""}}}},
                           {{"seq", 30.5}, {"kind", "nothing"}},
                           {{"kind", "ice"}, {"payload", {{"candidate", "cand-c"}}}}})},
             {"session_status", "active"}})});
    start();
    ASSERT_TRUE(polls(1));
    tick();
    ASSERT_TRUE(polls(2));
    // The highest whole number wins, not the last one: of 5, 9, 7, 8, 11 and -20 that is 11,
    // although its signal is of an unknown kind. The 30.5 is not taken, or the value would be past
    // 11.
    EXPECT_EQ(gets()[1].query.at("after"), "11");
    // Four of the eight signals arrive, in list order and not by number (9 before 7). Blank
    // candidates are dropped, " cand-b " keeps its blanks, and cand-c passes without a number.
    EXPECT_EQ(peer_->seen(), (std::vector<std::string>{"offer:v=0 offer", "ice:cand-a",
                                                       "ice: cand-b ", "ice:cand-c"}));
    // The query values travel percent-encoded.
    EXPECT_EQ(gets()[0].target, std::string(kSignalPath) + "?sessionId=s1&after=0");
    EXPECT_EQ(gets()[0].header_names(),
              (std::vector<std::string>{"host", "accept", "accept-encoding", "authorization",
                                        "x-hub-id"}))
        << "only the identity headers";

    // The bridge learns of the end from a poll's reply, so it takes another tick to notice.
    live_.set_session_status("s1", "ended");
    tick();
    ASSERT_TRUE(ended());
    EXPECT_EQ(peer_->seen().back(), "close");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].outcome, "closed");
    EXPECT_EQ(reports()[0].diag, peer_->snapshot.get()) << "the drained snapshot";
    EXPECT_TRUE(live_.statuses("s1").empty()) << "a closed end posts nothing";
    std::lock_guard lock(registry_->mutex);
    EXPECT_FALSE(registry_->sessions.contains("s1"));
    // The two ticks moved the clock 1 s past the fixture's stamp, so equality shows that the end
    // of the session renewed the feed.
    EXPECT_EQ(registry_->feeds.at("cam1").since, clock_->mono());
}

TEST_F(SignalBridgeTest, PeerEventsBecomeAnswerAndStatusPosts) {
    start();
    ASSERT_TRUE(polls(1));
    peer_->events.push(LinkAnswer{"v=0 answer"});
    ASSERT_TRUE(live_.wait([&] { return live_.answers("s1").size() == 1; }));
    EXPECT_EQ(live_.answers("s1")[0], "v=0 answer");
    // The clock stands still, so no further poll can follow and the last request is the answer's
    // post.
    const auto answer = cloud_.machine_api().requests(kSignalPath).back();
    EXPECT_EQ(
        answer.json(),
        (json{{"kind", "answer"}, {"payload", {{"sdp", "v=0 answer"}}}, {"sessionId", "s1"}}));

    peer_->events.push(LinkConnected{});
    ASSERT_TRUE(live_.wait([&] { return live_.statuses("s1").size() == 1; }));
    EXPECT_EQ(
        live_.statuses("s1")[0],
        (json{{"bytesSent", 0}, {"icePath", "direct"}, {"sessionId", "s1"}, {"status", "active"}}));

    // The meter report comes with the first poll 15 s after the last post.
    peer_->events.push(LinkBytesSent{4096});
    // 30 ticks of 500 ms make the 15 s.
    for (int i = 0; i < 30; ++i) tick();
    ASSERT_TRUE(live_.wait([&] { return live_.statuses("s1").size() == 2; }));
    EXPECT_EQ(live_.statuses("s1")[1], (json{{"bytesSent", 4096},
                                             {"icePath", "direct"},
                                             {"sessionId", "s1"},
                                             {"status", "active"}}));

    // With this off, a close() would bring neither a snapshot nor the end of the queue. The
    // session has to end on the failure event alone.
    peer_->end_on_close = false;
    peer_->events.push(LinkFailed{"观看连接已断开，实况结束。"});
    ASSERT_TRUE(ended());
    ASSERT_EQ(live_.statuses("s1").size(), 3u);
    // The failure repeats the last byte total, 4096, and carries the error text in place of the
    // ice path.
    EXPECT_EQ(live_.statuses("s1")[2], (json{{"bytesSent", 4096},
                                             {"error", "观看连接已断开，实况结束。"},
                                             {"sessionId", "s1"},
                                             {"status", "failed"}}));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].outcome, "failed");
    EXPECT_EQ(reports()[0].diag, nullptr) << "no drain after a failure";
}

TEST_F(SignalBridgeTest, PollFailuresWarnOnTheFirstAndEveryFortiethAndEndAtTheLimit) {
    test::LogCapture logs(spdlog::level::warn);
    test::Fault fault;
    fault.status = 500;
    fault.body = "down";
    // One short of the limit of 120, so this first run of failures must not end the session.
    fault.times = 119;
    cloud_.set_fault(std::string("GET ") + kSignalPath, fault);
    start();
    auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& l : logs.lines())
            if (l.find("pv-live signal poll failed session_id=s1") != std::string::npos) ++n;
        return n;
    };
    // The first poll needs no tick, so 119 ticks make 120 polls: failures 1 to 119, then the
    // success that resets the count.
    for (int i = 0; i < 119; ++i) tick();
    ASSERT_TRUE(polls(120)) << "119 failures, then a success";
    EXPECT_EQ(warnings(), 3u) << "failures 1, 40 and 80";
    EXPECT_NE(logs.lines().front().find("failures=1: 机器通道被拒 500"), std::string::npos)
        << logs.lines().front();

    fault.times = 120;
    cloud_.set_fault(std::string("GET ") + kSignalPath, fault);
    // tick() would not do here: once the session ends the bridge sets no more timers, and waiting
    // for it to park would fail the test. The loop stops when the bridge is done or no longer
    // parks.
    for (int i = 0; i < 120 && done_future_.wait_for(0s) != std::future_status::ready; ++i) {
        if (!test::parked(*clock_, 1, 5s)) break;
        clock_->advance(500ms);
    }
    ASSERT_TRUE(ended()) << "the 120th failure in a row ends the session";
    // The total includes the 3 warnings of the first run; the second adds 4.
    EXPECT_EQ(warnings(), 7u) << "the count restarted: 1, 40, 80 and 120 again";
    // No offer was ever delivered, so the close is the first command the peer sees.
    EXPECT_EQ(peer_->seen().front(), "close");
    EXPECT_EQ(reports()[0].outcome, "closed");
}

TEST_F(SignalBridgeTest, APeerThatCannotStartFailsTheSessionAndLeavesTheRegistry) {
    start(false);
    ASSERT_TRUE(ended());
    ASSERT_EQ(live_.statuses("s1").size(), 1u);
    EXPECT_EQ(live_.statuses("s1")[0], (json{{"bytesSent", 0},
                                             {"error", std::string(kPeerStartFailed)},
                                             {"sessionId", "s1"},
                                             {"status", "failed"}}));
    // The bridge gives up before its first poll.
    EXPECT_TRUE(live_.poll_afters("s1").empty());
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].outcome, "failed");
    std::lock_guard lock(registry_->mutex);
    EXPECT_TRUE(registry_->sessions.empty());
}

TEST_F(SignalBridgeTest, TheFeedIsRenewedUnderTheTrimmedCameraId) {
    // The feed was started under the trimmed id; the cloud's has blanks.
    camera_ = " cam1\t";
    // Moves the time past the fixture's stamp; without it `since` would equal the clock even if
    // nothing had renewed it.
    clock_->advance(5s);
    // A peer that fails to start is the shortest way to the bridge's end, with no polls or ticks.
    start(false);
    ASSERT_TRUE(ended());
    ASSERT_EQ(reports().size(), 1u);
    std::lock_guard lock(registry_->mutex);
    EXPECT_EQ(registry_->feeds.at("cam1").since, clock_->mono()) << "renewed at the end";
}

TEST_F(SignalBridgeTest, AReapedFeedIsLeftAloneAtTheEnd) {
    {
        std::lock_guard lock(registry_->mutex);
        registry_->feeds.clear();
    }
    // Set before the start, so the first poll already ends the session and no tick is needed.
    live_.set_session_status("s1", "failed");
    start();
    ASSERT_TRUE(ended());
    std::lock_guard lock(registry_->mutex);
    // The end must look the camera up without inserting it; indexing the map would bring the
    // reaped slot back.
    EXPECT_TRUE(registry_->feeds.empty());
    EXPECT_TRUE(registry_->sessions.empty());
}

}  // namespace
}  // namespace plenwarth::live

namespace plenwarth::live {
namespace {

TEST_F(SignalBridgeTest, PollQueryValuesAreEncoded) {
    // Calls the API directly, with no bridge running. Left raw, the & and = in the id would read
    // as a second `after` parameter.
    const auto reply = api().live_signal("a b&after=9/é", 42);
    ASSERT_TRUE(reply) << reply.error();
    const auto get = gets().back();
    // The é becomes two escapes because it is two bytes in UTF-8, C3 and A9.
    EXPECT_EQ(get.target,
              std::string(kSignalPath) + "?sessionId=a%20b%26after%3D9%2F%C3%A9&after=42");
    EXPECT_EQ(get.query.at("sessionId"), "a b&after=9/é");
    EXPECT_EQ(get.query.at("after"), "42");
}

}  // namespace
}  // namespace plenwarth::live

namespace plenwarth::live {
namespace {

// A peer event that comes in the same moment as the poll tick's timer: the
// timer may win the race, but the event must stay queued for the next turn
// (a lost "bytes sent" left the meter at 0; a lost failure left the session
// running).
TEST(LinkEventQueueTest, AnEventThatComesWithTheTickIsNotLost) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    ManualClock clock;
    LinkEventQueue queue;
    std::vector<std::uint64_t> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The index tells which side won: 0 the timer, 1 the queue. ready() only signals and
            // take_now() removes, so an event passed over when the timer wins is still in the
            // queue.
            auto r = co_await (async_sleep(clock, 1s) || queue.ready());
            if (r.index() == 1)
                if (auto e = queue.take_now()) got.push_back(std::get<LinkBytesSent>(*e).total);
        },
        boost::asio::detached);
    io.poll();  // the coroutine is parked on both
    // Both calls sit in one handler, so the coroutine cannot resume between them and finds the two
    // completions waiting together.
    boost::asio::post(io, [&] {
        // Both completions are posted before either runs.
        clock.advance(1s);
        queue.push(LinkBytesSent{4096});
    });
    io.run();
    // Either side may win the race: the event is taken by the coroutine or picked up here. Exactly
    // one entry shows it was neither lost nor delivered twice.
    if (auto e = queue.take_now()) got.push_back(std::get<LinkBytesSent>(*e).total);
    ASSERT_EQ(got, (std::vector<std::uint64_t>{4096}));
}

}  // namespace
}  // namespace plenwarth::live
