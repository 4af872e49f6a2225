// The direct live manager against the fake cloud's live model: admission
// and its refusals, redelivered sessions, the viewer limit, claim failures
// and their warnings, a missing machine channel, and the claim wake-up.
#include "live/direct_live.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "config/live_debug.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/loopback_port.hpp"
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

// The key is built from the id before the id is moved into camera_id. In the other order,
// local_key would be built from a moved-from string.
LocalCameraEntry camera(std::string id, bool live, std::uint32_t fps) {
    LocalCameraEntry c;
    c.local_key = "cloud:" + id;
    c.camera_id = std::move(id);
    c.live_enabled = live;
    c.fps = fps;
    return c;
}

cloud::ClaimedLiveSession claimed(std::string id, std::optional<std::string> cam) {
    cloud::ClaimedLiveSession s;
    s.session_id = std::move(id);
    s.camera_id = std::move(cam);
    s.expires_at = "2026-12-18T00:00:00Z";
    return s;
}

TEST(AdmitLiveSession, RefusalsSkipsAndFrameRates) {
    const std::vector<LocalCameraEntry> cams = {camera("cam1", true, 0), camera("cam2", false, 25),
                                                camera("cam3", true, 25)};
    // One row per outcome: a refusal text, a skip, or an admission with its frame rate. The fps of
    // 0 in refused and skipped rows is only a filler, since the loop compares fps for admitted
    // rows alone.
    struct Case {
        const char* why;
        std::optional<std::string> cam;
        std::size_t registered;  // sessions already running (ids r0, r1, ...)
        const char* id;
        std::optional<std::string_view> refusal;
        bool skip;
        std::uint32_t fps;
    };
    const Case cases[] = {
        {"no camera id", std::nullopt, 0, "s", kNoCameraText, false, 0},
        {"white space only", " \t", 0, "s", kNoCameraText, false, 0},
        {"first session passes the limit check", "cam3", 0, "s", std::nullopt, false, 25},
        {"a seventh is refused", "cam3", 6, "s", kViewerLimitText, false, 0},
        {"a sixth is admitted", "cam3", 5, "s", std::nullopt, false, 25},
        {"a registered id is skipped even at the limit", "cam3", 6, "r2", std::nullopt, true, 0},
        {"not recorded here", "cam9", 1, "s", kNotRecordedText, false, 0},
        {"camera ids compare byte for byte after trimming", " CAM1 ", 0, "s", kNotRecordedText,
         false, 0},
        {"live switch off", "cam2", 0, "s", kLiveOffText, false, 0},
        {"fps 0 means 15", " cam1 ", 0, "s", std::nullopt, false, 15},
    };
    for (const auto& c : cases) {
        LiveRegistry reg;
        // Six registered sessions get the ids r0 to r5. That is why "r2" counts as known at the
        // limit while "s" is refused as the seventh, and why five registered sessions still leave
        // room for "s".
        for (std::size_t i = 0; i < c.registered; ++i)
            reg.sessions["r" + std::to_string(i)] = "cam3";
        const auto a = admit_live_session(claimed(c.id, c.cam), cams, reg);
        // The expected text is a string_view, so it is copied into an optional string first. An
        // empty optional must match an empty one, which also proves that skipped and admitted rows
        // carry no refusal.
        EXPECT_EQ(a.refusal, c.refusal ? std::optional<std::string>(*c.refusal) : std::nullopt)
            << c.why;
        EXPECT_EQ(a.skip, c.skip) << c.why;
        if (!a.refusal && !a.skip) {
            EXPECT_EQ(a.fps, c.fps) << c.why;
        }
    }
}

// A peer that only remembers it was started and ends when closed.
class IdlePeer : public PeerLink {
public:
    void offer(std::string) override {}
    void candidate(std::string) override {}
    // Closing the queue is the only event this peer ever produces. It never sends an answer or a
    // candidate, so a session on it runs until something else ends it.
    void close() override { q_.close(); }
    LinkEventQueue& events() override { return q_; }
    bool join(std::chrono::milliseconds) override { return true; }

private:
    LinkEventQueue q_;
};

// The manager runs on its own thread while the test thread drives it through the fake cloud, the
// manual clock and the wake-up. State touched by both threads is read and written under
// registry_->mutex or mu_. The debug parameters are process-wide, so they are reset before and
// after each test.
class DirectLiveTest : public ::testing::Test {
protected:
    DirectLiveTest() : live_(cloud_) {
        cloud_.set_credentials({.key = kKey, .hub_row_id = kRow});
        init_live_debug_params(LiveDebugParams{});
    }
    // An orderly end: sessions are ended by the cloud, feeds stopped, the
    // manager cancelled at its pause; the runtime then runs out of work, so
    // no blocking call is left to come back to it.
    ~DirectLiveTest() override {
        // Only start() creates the thread, so a test that never called it has nothing to wind
        // down.
        if (thread_.joinable()) {
            std::vector<std::string> ids;
            {
                // The ids are copied out so that the cloud calls below run without the registry
                // lock, which the manager's thread needs to remove its sessions.
                std::lock_guard lock(registry_->mutex);
                for (auto& [id, cam] : registry_->sessions) ids.push_back(id);
                for (auto& [c, slot] : registry_->feeds) slot.stop->store(true);
            }
            for (const auto& id : ids) live_.set_session_status(id, "ended");
            // Quiet means that no session is registered and at most one wait is left on the clock,
            // which is the manager's own pause. Cancelling earlier could cut off sessions that are
            // still ending.
            const bool quiet = test::advance_until(
                *clock_, 500ms, [&] { return registered() == 0 && clock_->pending_waits() <= 1; },
                200, 100ms);
            EXPECT_TRUE(quiet);
            // A cancellation signal is not thread-safe, so it is emitted on the runtime's thread
            // and not from here.
            boost::asio::post(io_,
                              [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
            clock_->advance(1s);  // past the feeds' pauses
            // Without quiet there may be work that never finishes, and join would then hang.
            // Stopping the runtime lets run() return, and the test has already been marked as
            // failed above.
            if (!quiet) io_.stop();
            thread_.join();
        }
        init_live_debug_params(LiveDebugParams{});
    }

    void start() {
        DirectLiveEnv env;
        env.clock = clock_;
        env.signals_healthy = [] { return false; };
        // The manager gets a copy of round_ made under the lock, so a test can change the
        // configuration between rounds and have it picked up at the next read.
        env.read_round = [this] {
            std::lock_guard lock(mu_);
            return round_;
        };
        env.live_claim = wake_;
        env.bridge.clock = clock_;
        env.bridge.start_peer = [this](std::uint32_t fps, std::shared_ptr<FrameRing>)
            -> std::expected<std::unique_ptr<PeerLink>, std::string> {
            std::lock_guard lock(mu_);
            started_fps_.push_back(fps);
            return std::make_unique<IdlePeer>();
        };
        // Nothing in this fixture listens on the port, so feeds do not receive a stream and spend
        // their time in pauses on the manual clock. The destructor moves the clock past those
        // pauses.
        const auto port = static_cast<std::uint16_t>(test::free_loopback_port());
        env.tap_port = [port](std::string_view) { return port; };
        boost::asio::co_spawn(
            io_, run_direct_live(env, registry_),
            boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::detached));
        thread_ = std::thread([this] { io_.run(); });
    }
    // cam1 has fps 0, which admission turns into 15, and cam2 has its live switch off. Any other
    // camera id is therefore one that is not recorded here.
    LiveRoundConfig with_channel() const {
        LiveRoundConfig r;
        r.cloud = cloud_.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        r.cameras = {camera("cam1", true, 0), camera("cam2", false, 25)};
        return r;
    }
    // Lets one claim round run through the wake-up and waits for its claim.
    void round() {
        // The count is taken before the wake-up, so a claim made at once still counts as new. A
        // failed ASSERT in this helper leaves only the helper, and the calling test goes on with
        // the failure recorded.
        const auto before = live_.claims();
        wake_->notify();
        ASSERT_TRUE(live_.wait([&] { return live_.claims() > before; }));
    }
    std::size_t registered() {
        std::lock_guard lock(registry_->mutex);
        return registry_->sessions.size();
    }
    // Each status report becomes one "status:error" text, such as "failed:" followed by the
    // refusal sentence. A missing field reads as empty, so a report without an error ends in a
    // bare colon.
    std::vector<std::string> errors(const std::string& session) {
        std::vector<std::string> out;
        for (const auto& s : live_.statuses(session))
            out.push_back(s.value("status", "") + ":" + s.value("error", ""));
        return out;
    }

    // Members are built in this order and destroyed in reverse. The certificate variable has to be
    // set before the fake cloud and the manager exist, and live_ and round_ both use cloud_, so it
    // stands above them.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakeLive live_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
    std::shared_ptr<LiveRegistry> registry_ = std::make_shared<LiveRegistry>();
    boost::asio::io_context io_;
    boost::asio::cancellation_signal cancel_;
    std::thread thread_;
    std::mutex mu_;
    LiveRoundConfig round_ = with_channel();  // guarded by mu_
    std::vector<std::uint32_t> started_fps_;  // guarded by mu_
};

TEST_F(DirectLiveTest, ClaimedSessionsAreAdmittedOrRefusedWithTheirSentence) {
    // The five sessions cover a missing camera id, an unknown camera, a camera switched off, and
    // two viewers of the same good camera. All of them arrive through the one round below.
    live_.queue({{"session_id", "no-cam"}, {"expires_at", "x"}});
    live_.queue({{"session_id", "elsewhere"}, {"camera_id", "cam9"}, {"expires_at", "x"}});
    live_.queue({{"session_id", "off"}, {"camera_id", "cam2"}, {"expires_at", "x"}});
    live_.queue({{"session_id", "ok"}, {"camera_id", "cam1"}, {"expires_at", "x"}});
    live_.queue({{"session_id", "ok2"}, {"camera_id", "cam1"}, {"expires_at", "x"}});
    start();
    ASSERT_TRUE(test::parked(*clock_, 1)) << "waiting for the first pause";
    round();  // the wake-up ends the pause at once, without the clock moving
    ASSERT_TRUE(live_.wait([&] {
        return live_.statuses("no-cam").size() + live_.statuses("elsewhere").size() +
                   live_.statuses("off").size() ==
               3;
    }));
    EXPECT_EQ(errors("no-cam"), (std::vector<std::string>{"failed:" + std::string(kNoCameraText)}));
    EXPECT_EQ(errors("elsewhere"),
              (std::vector<std::string>{"failed:" + std::string(kNotRecordedText)}));
    EXPECT_EQ(errors("off"), (std::vector<std::string>{"failed:" + std::string(kLiveOffText)}));
    // The whole object is compared, so any extra field in the report would fail the test.
    EXPECT_EQ(live_.statuses("no-cam")[0], (json{{"error", std::string(kNoCameraText)},
                                                 {"sessionId", "no-cam"},
                                                 {"status", "failed"}}))
        << "no byte count and no path on a refusal";
    // The refusals being reported does not mean that the admitted sessions are registered yet, so
    // this is a wait of its own.
    ASSERT_TRUE(test::eventually([&] { return registered() == 2; }));
    {
        std::lock_guard lock(registry_->mutex);
        EXPECT_EQ(registry_->feeds.size(), 1u) << "two sessions of one camera share one feed";
    }
    // The second session's start is noted just after its registration.
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(mu_);
        return started_fps_.size() >= 2;
    }));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(started_fps_, (std::vector<std::uint32_t>{15, 15}));
    }
    // Exactly one claim is expected: a single notification ends a single pause, and the request
    // body holds nothing but the mode.
    std::vector<json> claims;
    for (const auto& r : cloud_.requests())
        if (r.path == "/api/wms/dezi-zidado/sessions/claim") claims.push_back(r.json());
    EXPECT_EQ(claims, (std::vector<json>{{{"mode", "live"}}}));
}

TEST_F(DirectLiveTest, RedeliveredSessionsAreSkippedAndASeventhIsRefused) {
    live_.set_redeliver(true);
    for (int i = 0; i < 6; ++i)
        live_.queue(
            {{"session_id", "s" + std::to_string(i)}, {"camera_id", "cam1"}, {"expires_at", "x"}});
    start();
    ASSERT_TRUE(test::parked(*clock_, 1));
    round();
    // All six must be registered before the next claim. Otherwise s6 could be counted against
    // fewer sessions and be admitted.
    ASSERT_TRUE(test::eventually([&] { return registered() == 6; }));
    live_.queue({{"session_id", "s6"}, {"camera_id", "cam1"}, {"expires_at", "x"}});
    round();  // a wake-up given before the pause is kept for it
    ASSERT_TRUE(live_.wait([&] { return live_.statuses("s6").size() == 1; }));
    EXPECT_EQ(errors("s6"), (std::vector<std::string>{"failed:" + std::string(kViewerLimitText)}));
    // The second claim brings s0 to s5 again. Having no status at all shows that they were skipped
    // and not refused for the limit, although six sessions were already running.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(live_.statuses("s" + std::to_string(i)).empty()) << i;
    EXPECT_EQ(registered(), 6u);
}

TEST_F(DirectLiveTest, ACloudTextInTheClaimFailureStaysOnItsLine) {
    test::LogCapture logs(spdlog::level::warn);
    live_.script_claim(FakeResponse{503, "down\nwarning pv-live: forged line", "text/plain", {}});
    start();
    ASSERT_TRUE(test::parked(*clock_, 1));
    round();
    // Being parked again means the round is over, so its warning is already in the log when the
    // lines are collected.
    ASSERT_TRUE(test::parked(*clock_, 1));
    std::vector<std::string> lines;
    for (const auto& l : logs.lines())
        if (l.find("pv-live claim failed") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    // The expected text holds a backslash followed by the letter n, two characters that replace
    // the line break sent by the cloud.
    EXPECT_NE(lines[0].find("down\\nwarning pv-live: forged line"), std::string::npos) << lines[0];
}

TEST_F(DirectLiveTest, ClaimFailuresWarnOncePerDistinctTextAndNoChannelOnceUntilItIsBack) {
    test::LogCapture logs(spdlog::level::info);
    // The answers are used in order by rounds 0 to 3: no list, the same again, an empty list, and
    // a number where the list belongs.
    live_.script_claim(FakeMachineApi::receipt());  // no "sessions"
    live_.script_claim(FakeMachineApi::receipt());
    live_.script_claim(FakeMachineApi::receipt({{"sessions", json::array()}}));
    live_.script_claim(FakeMachineApi::receipt({{"sessions", 3}}));
    start();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(test::parked(*clock_, 1));
        round();
    }
    ASSERT_TRUE(test::parked(*clock_, 1));
    auto claim_lines = [&] {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.find("pv-live claim failed") != std::string::npos) out.push_back(l);
        return out;
    };
    const auto lines = claim_lines();
    // Round 0 warns, round 1 repeats its text and is silent, round 2 succeeds, and round 3 warns
    // with another text. The round number is printed but cannot be part of the comparison, or
    // round 1 would have warned as well.
    ASSERT_EQ(lines.size(), 2u) << "the repeat is quiet; an empty list clears the memory";
    EXPECT_NE(lines[0].find("round=0: live claim 响应解析失败：invalid type: null"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("round=3: live claim 响应解析失败：invalid type: integer"),
              std::string::npos)
        << lines[1];

    // Without a hub row id there is no machine channel: one warning when it
    // goes missing, however long it stays so.
    {
        std::lock_guard lock(mu_);
        round_.cloud.hub_row_id.reset();
    }
    // The whole line is compared, so the later line about the channel being back is not counted.
    const auto warned = [&] {
        std::size_t n = 0;
        for (const auto& l : logs.lines())
            if (l == "warning pv-live: 机器通道未配置，本轮跳过 live 领取") ++n;
        return n;
    };
    // round() cannot be used here, because it waits for a claim and none is made without a
    // channel. Parking after each wake-up makes sure that each one ends a separate pause.
    for (int i = 0; i < 3; ++i) {
        wake_->notify();
        ASSERT_TRUE(test::eventually([&] { return warned() == 1; }));
        ASSERT_TRUE(test::parked(*clock_, 1));
    }
    clock_->advance(60s);  // the pause (5 s) ends, and a minute has passed
    ASSERT_TRUE(test::parked(*clock_, 1));
    EXPECT_EQ(warned(), 1u);
    // The channel back: one line with how long it was missing.
    {
        std::lock_guard lock(mu_);
        round_.cloud.hub_row_id = kRow;
    }
    wake_->notify();
    // Only the start of the line is matched, because the length of the gap follows it.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& l : logs.lines())
            if (l.starts_with("info pv-live: 机器通道已就绪（此前未配置 ")) return true;
        return false;
    }));
}

}  // namespace
}  // namespace plenwarth::live
