// Claimed rows whose start-up gets past the media server's start: the
// station starts its own media server (the stand-in) before the "active"
// receipt, so these run in the relay namespaces. A cloud that refuses the
// "active" receipt leaves the session "starting" with nothing started; a
// second claim for a packing camera whose first session is streaming is
// refused as busy while the first one keeps streaming.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/machine_api.hpp"
#include "cloudsync/live_relay/claimed_live.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "config/config.hpp"
#include "diag/diag_report.hpp"
#include "diag/diag_sanitize.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gw = live_gateway;
namespace lr = cloud::live_relay;

// The fake cloud is told to accept this key, and the station's cloud section is built from the
// same constant, so both sides agree.
constexpr const char* kKey = "anon-key";
constexpr const char* kRow = "row-1";
constexpr std::string_view kCamera = relay::kCameraId;

// The default status is that of a row still to be started; later rounds pass "active" or "failed"
// to show rows already dealt with. The token has to be one relay_ accepts, or the waits for frames
// would run out.
json pack_row(const std::string& id, std::string status = "starting") {
    return {{"id", id},
            {"status", std::move(status)},
            {"camera_source", "pack"},
            {"camera_id", kCamera},
            {"hub_token", "relay-token"}};
}
// A taken start carries both reason fields as null instead of leaving them out. The tests compare
// whole objects, so a missing field counts as a difference.
json active_receipt(const std::string& id) {
    return {
        {"end_reason", nullptr}, {"fail_code", nullptr}, {"outcome", "active"}, {"session_id", id}};
}
json busy_receipt(const std::string& id) {
    return {{"end_reason", "box_busy"},
            {"fail_code", "LIVE_BOX_BUSY"},
            {"outcome", "failed"},
            {"session_id", id}};
}

// The station's start-up against the fake cloud, with the media-server and
// push-tool stand-ins named through its environment and a relay that takes
// the pushes. The camera is a packing camera the recorder reports recording.
class RelayStartup : public SandboxTest {
protected:
    // The gateway, the skip reports and the live report keep state outside the fixture, so it is
    // cleared here as well as in the destructor. Otherwise a session from one test could show up
    // in the next one in the same process.
    RelayStartup() {
        gw::reset_gateway_for_tests();
        gw::ensure_clear_failure();
        lr::reset_live_skip_for_tests();
        live_report::reset_for_tests();
        cloud_.set_credentials({.key = kKey});
        vision_ = VisionRuntime::create({home() / "vision-ring", 600, 2}, false, false);
        state_ = std::make_shared<HubState>(HubConfig{}, home() / "data", system_clock(), vision_);
        CloudSection c = cloud_.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        api_.emplace(cloud::MachineApi::from_cloud(c, std::nullopt)->with_device_proof("proof-1"));
        ctx_.state = state_;
        // A plain pointer into the optional, so api_ must be filled before this line and not be
        // replaced while ctx_ is in use.
        ctx_.api = &*api_;
        ctx_.hub_row_id = kRow;
        ctx_.relay_base_cfg = relay_.base_url();
        ctx_.live_switch = true;
        ctx_.claimed_at = gw::gateway_now();
        CameraRuntimeStatus s;
        // The status names the camera twice: local_key carries the "cloud:" prefix, while
        // camera_id is the bare id that the rows use.
        s.local_key = "cloud:" + std::string(kCamera);
        s.camera_id = std::string(kCamera);
        s.state = "recording";
        handle().set_camera_statuses({s});
        gw::stream_ffmpeg_check_begin();
        gw::stream_ffmpeg_check_finish(relay::ffmpeg_stream_program().string(), 0);
    }
    // The order matters. The pushes read from the station's media server, so they are told to stop
    // and waited for before the reset ends that server. All this happens in the destructor's body,
    // while the relay, the fake cloud and the environment are still in place.
    ~RelayStartup() override {
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();  // ends the station's media server
        gw::ensure_clear_failure();
        lr::reset_live_skip_for_tests();
        live_report::reset_for_tests();
    }

    DeziZidadoHandle& handle() { return *state_->dezizidado_handle; }
    // Holds only the receipts the fake cloud took. The ones it turned down are listed by
    // refused_receipts(), which is how a test tells an attempt from a success.
    std::vector<json> receipts() const {
        std::vector<json> out;
        for (const auto& r : live_.receipts()) out.push_back(r.body);
        return out;
    }
    // The skip reports in the diagnostic queue: "code|message".
    std::vector<std::string> skips() const {
        // Entries of other steps share the queue and are left out, so a comparison with the full
        // list covers the live skips alone.
        std::vector<std::string> out;
        for (const auto& e : diag_report::read_queue_in(home() / ".trevolan-hub"))
            if (e.step == "vision_live") out.push_back(e.error_code.value_or("") + "|" + e.message);
        return out;
    }
    // The camera's fork publishes into the station's media server.
    static bool wait_for_fork() {
        // Reads the server's log and not its API, so the publisher may have connected before the
        // call. False means the line did not appear within 30 s.
        return wait_for_text(gw::mediamtx_log_path(),
                             relay::publishing_line(gw::camera_fork_path_name(kCamera)), 30s);
    }
    std::string server_log() const { return gw::read_log_window(gw::mediamtx_log_path(), 0).first; }

    // Members are destroyed in reverse order. The context, the API client and the hub state
    // therefore go before the relay and the fake cloud they work with, and the fake cloud has to
    // be declared before live_, which is built on it.
    FakeCloud cloud_;
    ScopedEnv cloud_ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    ScopedEnv server_{"PLENWARTH_MEDIAMTX_PATH", relay::mediamtx_program().string()};
    ScopedEnv tool_{"TREVOLAN_FFMPEG_STREAM", relay::ffmpeg_stream_program().string()};
    ScopedEnv tool_ca_{"TREVOLAN_FFMPEG_CA_FILE", FakeCloud::ca_file().string()};
    FakeLiveSessions live_{cloud_};
    WhipRelay relay_;
    std::shared_ptr<VisionRuntime> vision_;
    std::shared_ptr<HubState> state_;
    std::optional<cloud::MachineApi> api_;
    lr::ClaimedRowsContext ctx_;
};

// The three answers are a 500, a 403 with an error code, and a 200 whose body says ok is false.
// The last one shows that the HTTP status alone does not make a receipt taken.
TEST_F(RelayStartup, RefusedActiveReceiptLeavesTheSessionStartingWithNothingStarted) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const struct {
        const char* what;
        std::string session;
        FakeResponse answer;
    } refusals[] = {
        {"a server error", "5e551014-0000-4000-8000-0000000000a1",
         FakeResponse{500, "boom", "text/plain", {}}},
        {"a proof refusal", "5e551014-0000-4000-8000-0000000000a2",
         FakeResponse::json(403, {{"ok", false}, {"error", "HUB_PROOF_INVALID"}})},
        {"a receipt not taken", "5e551014-0000-4000-8000-0000000000a3",
         FakeResponse::json(200, {{"ok", false}})},
    };
    // The cloud knows all three rows before any is processed, so the status each one keeps can be
    // read back afterwards.
    std::vector<json> stored;
    for (const auto& r : refusals) stored.push_back(pack_row(r.session));
    live_.put_sessions(stored);

    test::LogCapture log;
    for (const auto& r : refusals) {
        // Set before the row is processed, because the receipt is posted inside that call. One
        // setting covers one receipt, which is why it is repeated for each row and again further
        // down.
        live_.refuse_outcome("active", r.answer);
        process_claimed_live_row(ctx_, pack_row(r.session));
    }
    EXPECT_TRUE(gw::mediamtx_api_healthy()) << "the server started before the receipt stays up";
    // Three rows give exactly three entries, so a refused receipt is not sent again within the
    // same pass.
    EXPECT_EQ(live_.refused_receipts(), std::vector<std::string>(3, "refused active"));
    EXPECT_TRUE(receipts().empty()) << "no failed receipt follows";
    std::vector<std::string> want_skips;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const auto& id = r.session;
        EXPECT_EQ(live_.session_status(id), "starting") << "left for the cloud to close";
        // Matched only up to the colon, since what follows depends on the kind of refusal.
        EXPECT_EQ(log.matching("live: 会话 " + id + " 推进 active 失败，跳过起流: ").size(), 1u);
        EXPECT_FALSE(gw::tracker_is_active(id));
        EXPECT_FALSE(live_report::is_relay_pending(id));
        EXPECT_EQ(gw::relay_push_status(id), std::nullopt);
        EXPECT_EQ(relay_.posts(id), 0u);
        // The expected text goes through the same sanitizer as the queued one, so the comparison
        // holds whatever the sanitizer does to the session id.
        want_skips.push_back(
            "LIVE_STATUS_POST_FAILED|" +
            diag_report::sanitize_message(
                "直播会话 " + id +
                " 推进 active 的回执发送失败，本轮跳过起流（子因类别见本机日志）"));
    }
    EXPECT_EQ(skips(), want_skips);
    EXPECT_EQ(handle().live_request(std::string(kCamera)), std::nullopt)
        << "the recorder is not asked to fork for a session that never became active";
    // Looking an hour ahead makes any waiting probe count as due, so an empty result means none
    // was registered.
    EXPECT_TRUE(gw::fork_probe_due(gw::gateway_now() + 1h).empty());

    // Refused again: logged again, reported once per throttle window.
    const auto& first = refusals[0].session;
    // The same session is refused a second time: its log lines go from one to two, while the queue
    // stays at the three reports it already had.
    live_.refuse_outcome("active", refusals[0].answer);
    process_claimed_live_row(ctx_, pack_row(first));
    EXPECT_EQ(log.matching("live: 会话 " + first + " 推进 active 失败，跳过起流: ").size(), 2u);
    EXPECT_EQ(skips(), want_skips);

    // Taken at last: nothing the refusals left stands in the way of the picture.
    ASSERT_TRUE(wait_for_text(gw::mediamtx_log_path(), "[RTSP] listener opened", 20s))
        << server_log();
    // Plays the recorder's part and publishes the camera's fork. It starts only once the RTSP
    // listener is open, since before that there would be nothing to connect to.
    relay::ForkPublisher fork(gw::camera_fork_path_name(kCamera), {320, 180, 15});
    // The publisher's own errors are added to the failure text only if it has exited; while it
    // runs there is no final message to show.
    ASSERT_TRUE(wait_for_fork()) << server_log() << (fork.wait_exit(1s) ? fork.errors() : "");
    process_claimed_live_row(ctx_, pack_row(first));
    // The two earlier refusals for this session are not in the list, so the receipt just taken is
    // the only one.
    EXPECT_EQ(receipts(), std::vector<json>{active_receipt(first)});
    EXPECT_GE(relay_.wait_units(first, 30, 30s), 30u) << server_log();
    EXPECT_TRUE(live_report::is_relay_pending(first));
}

// Goes through claim_live_sessions, the whole round, and not through single rows as the test above
// does, because the refusal depends on what an earlier row or round has left running.
TEST_F(RelayStartup, SecondClaimForAStreamingCameraIsBusy) {
    PLENWARTH_REQUIRE_RELAY_NS();
    handle().set_live_cloud_enabled(true);
    // Started by hand so that the fork can publish before the first claim. In the test above the
    // server came up as part of processing a row.
    ASSERT_TRUE(gw::ensure_mediamtx());
    ASSERT_TRUE(wait_for_text(gw::mediamtx_log_path(), "[RTSP] listener opened", 20s))
        << server_log();
    relay::ForkPublisher fork(gw::camera_fork_path_name(kCamera), {320, 180, 15});
    ASSERT_TRUE(wait_for_fork()) << server_log() << (fork.wait_exit(1s) ? fork.errors() : "");
    const std::string a1 = "5e551014-0000-4000-8000-0000000000b1";
    const std::string a2 = "5e551014-0000-4000-8000-0000000000b2";
    const std::string a3 = "5e551014-0000-4000-8000-0000000000b3";
    // Each call is one full round against whatever rows the fake cloud holds at that moment.
    const auto claim = [&] {
        return lr::claim_live_sessions(state_, &*api_, kRow, relay_.base_url());
    };

    // Two rows of the camera in one claim: the first streams, the second
    // sees the first one's request.
    live_.put_sessions({pack_row(a1), pack_row(a2)});
    // The round counts as claimed even though its second row is turned away; the outcome of each
    // row is told by the receipts.
    ASSERT_TRUE(claim().claimed);
    EXPECT_EQ(receipts(), (std::vector<json>{active_receipt(a1), busy_receipt(a2)}));
    // Kept as a baseline, because the relay's count is a running total. If 34 frames had arrived
    // here, the last wait would ask for 64 and so prove 30 new ones.
    const auto first = relay_.wait_units(a1, 30, 30s);
    ASSERT_GE(first, 30u) << server_log();
    EXPECT_EQ(live_.session_status(a2), "failed");
    EXPECT_FALSE(gw::tracker_is_active(a2));
    EXPECT_EQ(relay_.posts(a2), 0u);

    // A later round claims the camera again while a1 streams.
    live_.put_sessions({pack_row(a1, "active"), pack_row(a2, "failed"), pack_row(a3)});
    // The stored rows now show a1 as active and a2 as failed, so only a3 is left to start. The
    // receipts add up over both rounds and grow by exactly one, which shows that the finished rows
    // are not answered again.
    ASSERT_TRUE(claim().claimed);
    EXPECT_EQ(receipts(),
              (std::vector<json>{active_receipt(a1), busy_receipt(a2), busy_receipt(a3)}));
    EXPECT_FALSE(gw::tracker_is_active(a3));
    EXPECT_EQ(relay_.posts(a3), 0u);

    // a1 is untouched by both refusals: its request, its push, its frames.
    const auto request = handle().live_request(std::string(kCamera));
    ASSERT_TRUE(request);
    // The camera holds one request, and it must still name the first session after two others have
    // asked for it.
    EXPECT_EQ(request->session_id, a1);
    EXPECT_TRUE(gw::tracker_is_active(a1));
    EXPECT_GE(relay_.wait_units(a1, first + 30, 30s), first + 30) << server_log();
    // A push that had been stopped and started again would have made a second POST, even if the
    // frame count had kept rising.
    EXPECT_EQ(relay_.posts(a1), 1u) << "never restarted";
    EXPECT_TRUE(live_.refused_receipts().empty());
}

}  // namespace
}  // namespace plenwarth::test
