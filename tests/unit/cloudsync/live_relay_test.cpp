// The relay loop's own pieces: the skip-report throttle, the push-tool
// self-check, the keeper's write-offs and failed re-drives, and the rules of
// the round that need no cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cloudsync/live_relay/keeper.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "cloudsync/live_relay/push_check.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace lg = live_gateway;

// The times are passed in, so no clock is needed. The table of keys belongs to the process, hence
// the resets at the start, between the two parts and at the end.
TEST(LiveSkipThrottle, OneEventPerKeyPerWindowAndTheTableStaysBounded) {
    reset_live_skip_for_tests();
    std::vector<DiagEventInput> events;
    const DiagRecorder record = [&](DiagEventInput in) { events.push_back(std::move(in)); };
    const MonoTime t0{};
    EXPECT_TRUE(report_live_skip(record, "m1", "K", "CODE", t0));
    // A refused report does not restart the window: refused at 1799 s, the key is due again at
    // 1800 s, counted from the first report.
    EXPECT_FALSE(report_live_skip(record, "m2", "K", "CODE", t0 + 1799s));
    EXPECT_TRUE(report_live_skip(record, "m3", "K:s2", "CODE", t0 + 10s)) << "a key of its own";
    EXPECT_TRUE(report_live_skip(record, "m4", "K", "CODE", t0 + 1800s)) << "due at 1800 s";
    // The window now runs from the second report at 1800 s, so 3599 s is 1799 s into it and still
    // too early.
    EXPECT_FALSE(report_live_skip(record, "m5", "K", "CODE", t0 + 3599s)) << "counted anew";
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "m1");
    EXPECT_EQ(events[0].step, "vision_live");
    EXPECT_EQ(events[0].error_code, "CODE");

    // Many per-session keys, then one call a window later: the old ones go.
    reset_live_skip_for_tests();
    for (int i = 0; i < 50; ++i) live_skip_diag_due("LIVE_X:" + std::to_string(i), t0);
    EXPECT_EQ(live_skip_keys(), 50u);
    // This refused call must not renew the key either. If it did, LIVE_X:1 would survive the
    // clean-up one second later and two keys would be left.
    EXPECT_FALSE(live_skip_diag_due("LIVE_X:1", t0 + 1799s)) << "same answers before the window";
    EXPECT_TRUE(live_skip_diag_due("LIVE_Y", t0 + 1800s));
    EXPECT_EQ(live_skip_keys(), 1u);
    reset_live_skip_for_tests();
}

// The self-check may begin once per process. The fixture resets the gateway to allow it again and
// takes that one start itself, as push_tool_self_check is run here after a successful begin.
class PushCheck : public ::testing::Test {
protected:
    PushCheck() {
        lg::reset_gateway_for_tests();
        EXPECT_TRUE(lg::stream_ffmpeg_check_begin());
    }
    ~PushCheck() override { lg::reset_gateway_for_tests(); }
    std::vector<DiagEventInput> events_;
    DiagRecorder record_ = [this](DiagEventInput in) { events_.push_back(std::move(in)); };
    int probes_ = 0;
    // Builds the two tools of the check: one finds the program, the other probes the relay's TLS.
    // A verdict of true means that the certificate was rejected, false that the relay was reached,
    // and none that nothing could be concluded. The arguments are captured by value because the
    // functions outlive this call.
    PushCheckTools tools(std::optional<std::string> program, std::optional<bool> verdict) {
        return {[program]() -> std::optional<std::filesystem::path> {
                    if (!program) return std::nullopt;
                    return std::filesystem::path(*program);
                },
                [this, verdict](const std::filesystem::path&, std::string_view) {
                    ++probes_;
                    return verdict;
                }};
    }
};

TEST_F(PushCheck, OutcomesEventsAndTheStoredProgram) {
    test::LogCapture log;
    const struct {
        std::optional<std::string> program;
        std::string base;
        std::optional<bool> verdict;
        RelayTlsClass tls;
        std::optional<std::string> code;
        int probes;
    } cases[] = {
        {"/opt/ff stream", "https://r//", false, RelayTlsClass::Reached, std::nullopt, 1},
        {"/opt/ff", "https://r", true, RelayTlsClass::CertificateRejected,
         "LIVE_WHIP_PUBLISH_FAILED", 1},
        {"/opt/ff", "https://r", std::nullopt, RelayTlsClass::Inconclusive, std::nullopt, 1},
        {"/opt/ff", "", true, RelayTlsClass::NotProbed, std::nullopt, 0},
        {std::nullopt, "https://r", true, RelayTlsClass::NotProbed, "LIVE_RELAY_PUSH_FAILED", 0},
    };
    // Only the rejected certificate and the missing program are reported as events. An
    // inconclusive probe stays quiet, since it proves no fault.
    for (const auto& c : cases) {
        lg::reset_gateway_for_tests();
        ASSERT_TRUE(lg::stream_ffmpeg_check_begin());
        events_.clear();
        probes_ = 0;
        const auto out = push_tool_self_check(c.base, record_, tools(c.program, c.verdict));
        EXPECT_EQ(out.tls, c.tls) << c.base;
        EXPECT_EQ(probes_, c.probes) << c.base;
        ASSERT_EQ(events_.size(), c.code ? 1u : 0u) << c.base;
        if (c.code) {
            EXPECT_EQ(events_[0].error_code, *c.code);
        }
        // The program is stored even when the certificate was rejected, so that outcome alone does
        // not stop later pushes from being tried.
        EXPECT_EQ(lg::relay_push_program_path(), c.program) << "pushes use the check's outcome";
        EXPECT_FALSE(lg::stream_ffmpeg_check_begin()) << "once per process";
    }
    // The log covers all five cases, so a count of one also shows that no other case wrote this
    // line.
    EXPECT_EQ(log.count("live: 中继 TLS 探针失败：推流件对 https://r 证书校验失败"), 1u);
    EXPECT_EQ(log.count("live: 推流件自检通过：/opt/ff stream（-muxers 实测含 WHIP muxer）"), 1u);
}

// Drives are set up straight in the gateway, and the requests the keeper files for cameras are
// caught in filed_. Both kinds of request go into the same map, so an empty filed_ rules out
// either.
class Keeper : public ::testing::Test {
protected:
    Keeper() {
        lg::reset_gateway_for_tests();
        reset_live_skip_for_tests();
        // A remembered start failure of the media server is cleared on both sides of a test,
        // because it would answer for the server in the next one.
        lg::ensure_clear_failure();
        env_.list_sessions =
            [this](const std::vector<std::string>& ids) -> Result<std::vector<json>> {
            asked_ = ids;
            if (list_error_) return std::unexpected(std::string("down"));
            return rows_;
        };
        env_.pack_request = [](const std::string&) { return std::nullopt; };
        env_.set_pack_request = [this](const std::string& c, LiveRequest r) { filed_[c] = r; };
        env_.ingest_request = [](const std::string&) { return std::nullopt; };
        env_.set_ingest_request = [this](const std::string& c, LiveRequest r) { filed_[c] = r; };
        env_.record = [this](DiagEventInput in) { events_.push_back(std::move(in)); };
        env_.now = [this] { return now_; };
    }
    ~Keeper() override {
        lg::ensure_clear_failure();
        lg::reset_gateway_for_tests();
        reset_live_skip_for_tests();
    }
    KeeperEnv env_;
    std::vector<json> rows_;
    bool list_error_ = false;
    std::vector<std::string> asked_;
    std::map<std::string, LiveRequest> filed_;
    std::vector<DiagEventInput> events_;
    MonoTime now_{};
};

TEST_F(Keeper, NothingToDoWithoutDrivesOrChannelOrList) {
    keeper_redrive_drives(env_);
    EXPECT_TRUE(asked_.empty()) << "no drives: no cloud call";
    lg::cache_always_on_drive("cam", {"s1", "https://r", "t", std::nullopt, 0});
    list_error_ = true;
    keeper_redrive_drives(env_);
    EXPECT_EQ(asked_, std::vector<std::string>{"s1"});
    EXPECT_TRUE(lg::always_on_drive("cam")) << "a failed list changes nothing";
    // A copy of the environment without a list function plays a hub that has no cloud channel. The
    // drive from above is still there, so the keeper has work and must still leave quietly.
    KeeperEnv no_channel = env_;
    no_channel.list_sessions = nullptr;
    asked_.clear();
    keeper_redrive_drives(no_channel);
    EXPECT_TRUE(asked_.empty());
}

TEST_F(Keeper, DrivesOfEndedSessionsAreWrittenOff) {
    test::LogCapture log;
    lg::cache_always_on_drive("cam-a", {"s-ended", "https://r", "t", std::nullopt, 0});
    lg::cache_always_on_drive("cam-b", {"s-missing", "https://r", "t", std::nullopt, 1});
    // s-ended has a final status and s-missing has no row at all; both count as over. The row with
    // a numeric id matches neither and must not upset the reading.
    rows_ = {json{{"id", "s-ended"}, {"status", "ended"}}, json{{"id", 5}, {"status", "active"}}};
    keeper_redrive_drives(env_);
    EXPECT_TRUE(lg::always_on_drives_snapshot().empty());
    EXPECT_EQ(log.count("live: 常开驱动会话 s-ended 已终态（保持器巡检摘账，相机 cam-a）"), 1u);
    EXPECT_EQ(log.count("live: 常开驱动会话 s-missing 已终态（保持器巡检摘账，相机 cam-b）"), 1u);
    EXPECT_TRUE(filed_.empty());
}

TEST_F(Keeper, AMediaServerThatCannotStartLeavesTheDriveForTheNextRound) {
    // The remembered failure answers without a start attempt.
    test::LogCapture log;
    // The failure is put in place beforehand, so the outcome does not depend on which programs the
    // test machine has.
    lg::ensure_remember_failure(
        lg::MediamtxError::make(lg::MediamtxErrorKind::ProgramMissing, "没有程序"));
    lg::cache_always_on_drive("cam", {"s1", "https://r", "t", std::nullopt, 0});
    // A starting session is not over, so its drive is not written off and the keeper gets as far
    // as bringing up the media server.
    rows_ = {json{{"id", "s1"}, {"status", "starting"}}};
    keeper_redrive_drives(env_);
    EXPECT_EQ(log.count("live: 常开重驱前 mediamtx 拉起失败（相机 cam，下轮重试）: 没有程序"), 1u);
    EXPECT_TRUE(lg::always_on_drive("cam"));
    EXPECT_TRUE(filed_.empty()) << "nothing filed before the server is up";
    EXPECT_TRUE(events_.empty()) << "not reported to the cloud";
}

TEST(LiveLoop, AStoppedLoopEndsEveryPushTool) {
    lg::reset_gateway_for_tests();
    test::TempDir dir;
    const auto tool = dir.path() / "tool.sh";
    // exec replaces the shell with sleep, so the process the supervisor started is the one that
    // sleeps and no child is left behind when it is ended.
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(tool.c_str(), 0755);
    ASSERT_TRUE(lg::stream_ffmpeg_check_begin());
    // Finishing the check with this script as its result makes it the program that pushes will
    // run.
    lg::stream_ffmpeg_check_finish(tool.string(), 0);
    lg::tracker_note_started("s1");
    ASSERT_TRUE(lg::relay_push_start("s1", "cam", "https://r", "t"));
    // The shared status is copied out while the entry exists. The loop removes the entry, and the
    // last check needs the status afterwards.
    const auto shared =
        lg::with_gateway([](lg::LiveGatewayState& s) { return s.relay_pushes.at("s1").shared; });
    // Waits until the tool really runs; otherwise the stop might meet a push that has not started,
    // and nothing would be shown about ending one.
    ASSERT_TRUE(shared->wait_for([](const lg::RelayPushStatus& s) { return s.running; }, 10s));
    std::stop_source stop;
    // The stop is requested before the loop is entered, so the call goes to its shutdown work and
    // returns.
    stop.request_stop();
    live_sessions_loop(nullptr, stop.get_token());
    EXPECT_FALSE(lg::relay_push_status("s1"));
    EXPECT_EQ(lg::relay_push_supervisors(), 0u) << "waited for the tools to end";
    EXPECT_FALSE(shared->get().running);
    lg::reset_gateway_for_tests();
}

TEST(LiveRound, MediaServerIdsAndTheEffectiveHubRow) {
    // One property is changed at a time: upper-case hex, 35 and 37 characters instead of 36, and
    // an underscore where a hyphen belongs.
    const struct {
        std::string_view id;
        bool takes;
    } ids[] = {
        {"0f0e0d0c-0b0a-4909-8807-060504030201", true},
        {"0F0E0D0C-0B0A-4909-8807-060504030201", false},
        {"0f0e0d0c-0b0a-4909-8807-06050403020", false},
        {"0f0e0d0c-0b0a-4909-8807-0605040302011", false},
        {"0f0e0d0c_0b0a-4909-8807-060504030201", false},
        {"abc", false},
        {"", false},
    };
    for (const auto& c : ids) EXPECT_EQ(media_server_takes_id(c.id), c.takes) << c.id;

    using O = std::optional<std::string>;
    // The handle's id goes before the one from the snapshot when both are given.
    EXPECT_EQ(live_effective_hub_row_id(O("snap"), O("handle")), "handle");
    EXPECT_EQ(live_effective_hub_row_id(O("snap"), O("")), "snap");
    EXPECT_EQ(live_effective_hub_row_id(O(""), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay
