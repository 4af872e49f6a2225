// The relay round's verdicts against the stand-ins: pushes refused by the
// relay or failing its certificate (seen in the media server's own log), a
// supervised push whose tool has no WHIP muxer, a media server that never
// runs its hooks (zero evidence), and the frame probes of camera forks. The
// schedule runs on a manual clock; only the pictures take real time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "cloudsync/live_relay/relay_probes.hpp"
#include "cloudsync/live_relay/relay_sessions.hpp"
#include "config/live_debug.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gw = live_gateway;
namespace lr = cloud::live_relay;

// The second session of the fork probe test; it must differ from relay::kSessionId, or the fed and
// unfed sessions would share one entry in the books.
constexpr std::string_view kSecond = "5e551014-0000-4000-8000-00000000b22f";

// One call of the environment's fail_session, kept in call order so that a test can check both how
// many verdicts fell and what each said.
struct Receipt {
    std::string session, end_reason, code;
    std::optional<json> detail;
};

// Runs the real round code over an environment whose cloud side is a few containers: rows_ is what
// the cloud lists, pending_ the sessions still awaiting confirmation, receipts_ the failures
// reported. Media server queries and path removal stay real, so a verdict can be checked on the
// server too.
class RelayVerdicts : public ::testing::Test {
protected:
    // The gateway is reset before the manual clock goes in, and t0_ is read from that same clock.
    // Gateway time marks and round times therefore share one origin.
    RelayVerdicts() {
        gw::reset_gateway_for_tests();
        gw::set_gateway_clock(clock_);
        t0_ = clock_->mono();
        env_.hub_row = "row-1";
        // Answers with the same rows whichever ids are asked for, and a failed session stays
        // listed as active. A session that got its verdict is thus still offered to later rounds.
        env_.list_sessions = [this](const std::vector<std::string>&) {
            return Result<std::vector<json>>(rows_);
        };
        // Takes the place of the cloud's failure report. Erasing the id from pending_ matters, as
        // a failed session must no longer count as awaiting confirmation.
        env_.fail_session = [this](const std::string& id, std::string_view reason,
                                   std::string_view code, std::optional<json> detail) {
            receipts_.push_back({id, std::string(reason), std::string(code), std::move(detail)});
            pending_.erase(id);
        };
        env_.path_get = lr::media_path_get;
        env_.remove_session_path = [](const std::string& id) {
            gw::mediamtx_path_delete("live/" + id);
        };
        env_.clear_live_requests = [](const std::string&) {};
        env_.record = [this](DiagEventInput in) { events_.push_back(std::move(in)); };
        env_.now = [this] { return clock_->mono(); };
        env_.media_log = dir_.path() / "mediamtx.log";
        env_.book.is_relay_pending = [this](std::string_view id) {
            return pending_.contains(std::string(id));
        };
        // True only for the call that really removes the id: set::erase gives 1 the first time and
        // 0 after that, so a repeated confirmation reports false.
        env_.book.relay_confirm_verdict = [this](std::string_view id) {
            return pending_.erase(std::string(id)) > 0;
        };
        // No pending session is ever reported as due, so a receipt in these tests can't stem from
        // this list.
        env_.book.relay_pending_due = [](MonoTime) { return std::vector<std::string>{}; };
    }
    // Pruning with an empty list leaves no push wanted. The supervisors must have ended before the
    // reset clears the state they report to, and the system clock returns last so that the next
    // test doesn't inherit the manual one.
    ~RelayVerdicts() override {
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();
        gw::set_gateway_clock(system_clock());
    }
    // Enters the session in all three books: the gateway's tracker, the cloud rows and the pending
    // set. The tests call it before any round, while the manual clock still stands at t0_.
    void start_session(const std::string& id) {
        gw::tracker_note_started(id);
        rows_.push_back({{"id", id}, {"status", "active"}});
        pending_.insert(id);
    }
    // One round at t0 + `at`.
    void round_at(std::chrono::seconds at) {
        // Advances by the distance to the target, not by `at` itself: after a round at 5 s,
        // round_at(8s) moves the clock 3 s. Calls must therefore go forward in time.
        clock_->advance(t0_ + at - clock_->mono());
        lr::run_running_sessions(env_);
    }
    // The stand-in's output as the media server's log, then one round.
    void round_at(const relay::MediaServer& server, std::chrono::seconds at) {
        // The temporary stream closes at the end of this statement, so the whole log is on disk
        // before the round reads it. Truncating keeps earlier copies of the same lines from being
        // counted twice.
        std::ofstream(env_.media_log, std::ios::trunc) << server.log();
        round_at(at);
    }
    void hook_push_fails(WhipRelay::Mode mode, std::string_view sub_reason,
                         std::string_view sub_kind);
    const Receipt* receipt_of(std::string_view id) const {
        for (const auto& r : receipts_)
            if (r.session == id) return &r;
        return nullptr;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    MonoTime t0_{};
    TempDir dir_;
    lr::SessionStageEnv env_;
    std::vector<json> rows_;
    std::set<std::string> pending_;
    std::vector<Receipt> receipts_;
    std::vector<DiagEventInput> events_;
    // Both variables are set before the constructor body runs and restored only after the
    // destructor body has waited for the supervisors.
    ScopedEnv tool_{"TREVOLAN_FFMPEG_STREAM", relay::ffmpeg_stream_program().string()};
    ScopedEnv ca_{"TREVOLAN_FFMPEG_CA_FILE", FakeCloud::ca_file().string()};
};

std::string live_path(std::string_view session) { return "live/" + std::string(session); }

// One hook push to a relay in `mode`, under the station's own media server
// (whose log holds the push tool's errors), judged at 8 s. One session per
// log: the log scan takes TLS failures from any line.
void RelayVerdicts::hook_push_fails(WhipRelay::Mode mode, std::string_view sub_reason,
                                    std::string_view sub_kind) {
    ScopedEnv home{"HOME", dir_.path().string()};
    ScopedEnv program{"PLENWARTH_MEDIAMTX_PATH", relay::mediamtx_program().string()};
    ASSERT_TRUE(gw::ensure_mediamtx());
    // The rounds have to scan the log of the server just started, not the file named in the
    // constructor. For the same reason this helper uses the round_at that leaves the log alone.
    env_.media_log = gw::mediamtx_log_path();
    ASSERT_TRUE(wait_for_text(env_.media_log, "[RTSP] listener opened", 20s));
    WhipRelay relay({"relay-token", mode});
    const std::string id(relay::kSessionId);
    // The path with its hook must exist before the camera publishes, since the publisher's arrival
    // is what sets the hook off.
    ASSERT_TRUE(gw::mediamtx_add_publish_path(id, relay.base_url(), relay.token()));
    start_session(id);
    relay::ForkPublisher camera(live_path(id), {320, 180, 15});
    const auto log_text = [] { return gw::read_log_window(gw::mediamtx_log_path(), 0).first; };
    // The failure has to be in the log before the first round. This wait takes real time only; the
    // manual clock stays at t0_, so a slow start can't bring the verdict forward.
    ASSERT_TRUE(wait_for_text(env_.media_log,
                              "[path " + live_path(id) + "] runOnAvailable command exited", 30s))
        << log_text();

    round_at(5s);
    EXPECT_TRUE(receipts_.empty()) << "not due before 8 s";
    round_at(8s);
    ASSERT_EQ(receipts_.size(), 1u) << log_text();
    const auto& r = receipts_[0];
    EXPECT_EQ(r.end_reason, "relay_push_failed");
    EXPECT_EQ(r.code, "LIVE_WHIP_PUBLISH_FAILED");
    ASSERT_TRUE(r.detail);
    EXPECT_EQ(r.detail->at("sub_reason"), sub_reason) << log_text();
    EXPECT_EQ(r.detail->at("sub_kind"), sub_kind);
    EXPECT_EQ(r.detail->at("stage"), "relay_health_probe");
    // A lower bound, because the hook is restarted after it exits and more exits may be logged
    // before the round reads.
    EXPECT_GE(r.detail->at("runonavailable_exits").get<int>(), 1);
    EXPECT_FALSE(gw::tracker_is_active(id));
    EXPECT_EQ(gw::mediamtx_path_get(live_path(id)).kind, gw::PathAnswer::Kind::Missing)
        << "the session's path is gone";
    EXPECT_EQ(relay.units(id), 0u);
}

TEST_F(RelayVerdicts, RelayRefusingThePush) {
    PLENWARTH_REQUIRE_RELAY_NS();
    hook_push_fails(WhipRelay::Mode::Refuse, "whip_push_failed", "http");
}

TEST_F(RelayVerdicts, RelayWithAForeignCertificate) {
    PLENWARTH_REQUIRE_RELAY_NS();
    hook_push_fails(WhipRelay::Mode::ForeignCa, "tls_verify_failed", "tls");
}

TEST_F(RelayVerdicts, SupervisedPushWithoutTheWhipMuxer) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string camera(relay::kCameraId);
    relay::ServerWithCamera rig(dir_.path(), gw::camera_fork_path_name(camera), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    // A video tool of a build without the muxer, as ffmpeg says it.
    const auto tool = dir_.path() / "ffmpeg-plain";
    // The script fails at once, so each start soon becomes an exit with the muxer message on
    // standard error. The stream is closed by the end of the statement; Linux refuses to execute a
    // file still open for writing.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "echo \"Requested output format 'whip' is not a suitable output "
                           "format\" >&2\n"
                           "exit 1\n";
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    gw::stream_ffmpeg_check_begin();
    gw::stream_ffmpeg_check_finish(tool.string(), 0);
    WhipRelay relay;
    const std::string session(relay::kSessionId);
    start_session(session);
    ASSERT_TRUE(gw::relay_push_start(session, camera, relay.base_url(), relay.token()));
    // The shared status is taken out of the gateway state first, so the wait of up to 20 s runs
    // outside with_gateway.
    const auto shared = gw::with_gateway(
        [&](gw::LiveGatewayState& s) { return s.relay_pushes.at(session).shared; });
    // A second exit comes after the first one's evidence was noted.
    ASSERT_TRUE(shared->wait_for([](const gw::RelayPushStatus& s) { return s.exits >= 2; }, 20s));

    round_at(rig.server, 8s);
    ASSERT_EQ(receipts_.size(), 1u);
    EXPECT_EQ(receipts_[0].code, "LIVE_RELAY_PUSH_FAILED");
    EXPECT_EQ(receipts_[0].detail->at("sub_reason"), "muxer_missing");
    EXPECT_EQ(receipts_[0].detail->at("sub_kind"), "other");
    EXPECT_EQ(gw::relay_push_status(session), std::nullopt) << "the push is stopped";
    // The verdict drops the push from the books, while its supervisor ends in its own time; hence
    // the separate wait.
    EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
    EXPECT_EQ(relay.posts(session), 0u);
}

TEST_F(RelayVerdicts, ZeroPushEvidenceWhenTheHooksNeverRun) {
    PLENWARTH_REQUIRE_RELAY_NS();
    relay::MediaServer server(dir_.path(), {.env = {{"PLENWARTH_STANDIN_MTX", "hooks_off"}}});
    ASSERT_TRUE(server.ready()) << server.log();
    WhipRelay relay;
    const std::string session(relay::kSessionId);
    ASSERT_TRUE(gw::mediamtx_add_publish_path(session, relay.base_url(), relay.token()));
    start_session(session);
    pending_.clear();  // confirmed already: nothing else can answer for the relay
    relay::ForkPublisher camera(live_path(session), {320, 180, 15});
    ASSERT_TRUE(server.wait_log(relay::publishing_line(live_path(session)), 30s)) << server.log();

    // The path is ready and nothing has failed, so lack of evidence alone must not condemn the
    // session early: silence at 8 s and 18 s, a verdict at 28 s.
    for (int at : {8, 18}) round_at(server, std::chrono::seconds{at});
    EXPECT_TRUE(receipts_.empty()) << "within the grace";
    round_at(server, 28s);
    ASSERT_EQ(receipts_.size(), 1u) << server.log();
    EXPECT_EQ(receipts_[0].end_reason, "no_push_evidence");
    EXPECT_EQ(receipts_[0].code, "LIVE_RELAY_PUSH_FAILED");
    // The camera did arrive, which puts the missing evidence on the push side and not on the
    // source.
    EXPECT_EQ(receipts_[0].detail->at("path_ready"), true);
    EXPECT_EQ(receipts_[0].detail->at("sub_kind"), "no_evidence");
    EXPECT_EQ(gw::mediamtx_path_get(live_path(session)).kind, gw::PathAnswer::Kind::Missing);
    EXPECT_EQ(relay.posts(session), 0u);
}

TEST_F(RelayVerdicts, ForkFrameProbesReadTheForkPath) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string camera(relay::kCameraId);
    // A camera id for which no fork path exists on the server.
    const std::string silent = "0f0e0d0c-0b0a-4909-8807-0605040302ff";
    relay::ServerWithCamera rig(dir_.path(), gw::camera_fork_path_name(camera), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    const std::string fed(relay::kSessionId), unfed(kSecond);
    start_session(fed);
    start_session(unfed);
    pending_.clear();
    gw::fork_probe_note_started(fed, camera);
    gw::fork_probe_note_started(unfed, silent);
    ASSERT_TRUE(rig.server.wait_log(relay::publishing_line(gw::camera_fork_path_name(camera))));
    // Bytes have arrived once the path has a reader-free byte count above 0.
    ASSERT_TRUE(relay::wait_path_bytes(gw::camera_fork_path_name(camera))) << rig.server.log();
    // The probe time is handed in directly, so the clock stays at t0_ and no full round runs.
    lr::run_fork_probes(env_, rows_, t0_ + 25s);
    EXPECT_TRUE(gw::tracker_is_active(fed)) << "the fed fork passes";
    ASSERT_EQ(receipts_.size(), 1u);
    EXPECT_EQ(receipts_[0].session, unfed);
    EXPECT_EQ(receipts_[0].code, "LIVE_SOURCE_NO_FORK");
    // The whole object is compared, so an extra or missing key fails too. path_ready is null, not
    // false: there is no path whose readiness could be told.
    EXPECT_EQ(receipts_[0].detail, (json{{"stage", "fork_frame_probe"},
                                         {"sub_reason", "fork_path_missing"},
                                         {"session_id", unfed},
                                         {"camera_id", silent},
                                         {"bytes_received", 0},
                                         {"path_ready", nullptr}}));
    EXPECT_TRUE(gw::fork_probe_due(t0_ + 1h).empty()) << "both probes are settled";
}

}  // namespace
}  // namespace plenwarth::test
