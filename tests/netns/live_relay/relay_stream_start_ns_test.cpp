// The picture of a claimed session reaching the relay, each way a session
// starts: a packing camera's fork read by a supervised push, a vision USB
// camera publishing into the session's path, a network camera (with a login
// an address must escape) pulled by the media server, and a fan-out from an
// always-on drive. The relay stand-in counts the frames. Also the starts
// that fail: no push tool, and a pull path the media server refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/url_parts.hpp"
#include "cloud/machine_api.hpp"
#include "cloudsync/live_relay/claimed_live.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"
#include "support/video/rtsp_lavfi.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gw = live_gateway;
namespace lr = cloud::live_relay;

// Both constants go to the fake cloud's credentials and to the station's cloud section, so
// requests from the station match what the cloud expects.
constexpr const char* kKey = "machine-anon-key-51";
constexpr const char* kRow = "hub-row-51";
// The receipts are picked out of all the requests the fake cloud saw by this path.
constexpr std::string_view kStatusPath = "/api/wms/vision/live-sessions/hub/status";
constexpr std::string_view kDriveSession = "5e551014-0000-4000-8000-00000000d71e";

// The tests call start_claimed_live_stream directly, past the claim and the "active" receipt. A
// receipt at the cloud therefore comes from the stream start itself, and a start that works leaves
// none.
class StreamStart : public ::testing::Test {
protected:
    StreamStart() {
        gw::reset_gateway_for_tests();
        cloud_.set_credentials({.key = kKey, .hub_row_id = kRow});
        CloudSection c = cloud_.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        api_ = cloud::MachineApi::from_cloud(c, std::nullopt);
        vision_ = VisionRuntime::create({dir_.path() / "vision-ring", 600, 2}, false, false);
        state_ = std::make_shared<HubState>(HubConfig{}, dir_.path(), system_clock(), vision_);
        ctx_.state = state_;
        // Points into api_, which must be filled first and stay as it is while a test uses the
        // context.
        ctx_.api = &*api_;
        ctx_.hub_row_id = kRow;
        // The context names no relay here; each row brings the relay's address and token with it.
        ctx_.claimed_at = gw::gateway_now();
    }
    // Pushes are stopped and waited for before the gateway's state is reset, so no supervisor is
    // still running when that state and the fixture's members go away.
    ~StreamStart() override {
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();
    }
    // The push-tool check's outcome as the gateway keeps it.
    static void push_tool(std::optional<std::string> program) {
        // Records an outcome without looking for a program. An empty optional stands for a check
        // that found no usable tool.
        gw::stream_ffmpeg_check_begin();
        gw::stream_ffmpeg_check_finish(std::move(program), 0);
    }
    // A claimed row as the start-up hands it to the stream start (tracked already).
    lr::ClaimedLiveRow row(std::string_view source, std::string camera) {
        // Not a plain builder: it also marks the session as started in the tracker, which is what
        // lets the failure tests check that the mark is taken away again. Fields for one kind of
        // source are left to the tests.
        lr::ClaimedLiveRow r;
        r.session_id = std::string(relay::kSessionId);
        r.camera_source = std::string(source);
        r.camera_id = std::move(camera);
        r.hub_token = relay_.token();
        r.relay_base = relay_.base_url();
        gw::tracker_note_started(r.session_id);
        return r;
    }
    // The failed receipts the cloud got.
    std::vector<json> receipts() const {
        std::vector<json> out;
        for (const auto& r : cloud_.requests())
            if (r.path == kStatusPath) out.push_back(json::parse(r.body, nullptr, false));
        return out;
    }
    // Gives the count reached, which can be below n when the 30 s run out, so callers still
    // compare it with the number they need.
    std::uint64_t frames(std::uint64_t n = 30) const {
        return relay_.wait_units(std::string(relay::kSessionId), n, 30s);
    }

    // Members are destroyed from the bottom up, so the relay goes first. The destructor's body has
    // to end the pushes before that.
    TempDir dir_;
    FakeCloud cloud_;
    ScopedEnv cloud_ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    ScopedEnv tool_{"TREVOLAN_FFMPEG_STREAM", relay::ffmpeg_stream_program().string()};
    ScopedEnv ca_{"TREVOLAN_FFMPEG_CA_FILE", FakeCloud::ca_file().string()};
    std::optional<cloud::MachineApi> api_;
    std::shared_ptr<VisionRuntime> vision_;
    std::shared_ptr<HubState> state_;
    lr::ClaimedRowsContext ctx_;
    WhipRelay relay_;
};

// The test runs its own media server with the camera already publishing on the path the gateway
// names for it, so the supervised push finds a picture as soon as it connects.
TEST_F(StreamStart, PackCameraForkPushedByTheSupervisor) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string camera(relay::kCameraId);
    relay::ServerWithCamera rig(dir_.path(), gw::camera_fork_path_name(camera), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    // Has to be recorded before the start: with no tool on record a pack session ends as failed,
    // as a test further down shows.
    push_tool(relay::ffmpeg_stream_program().string());
    test::LogCapture log;
    lr::start_claimed_live_stream(ctx_, row("pack", camera));
    EXPECT_GE(frames(), 30u) << rig.server.log();
    // The recorder's request names both the session and the address to publish to, and both are
    // compared.
    EXPECT_EQ(state_->dezizidado_handle->live_request(camera),
              (LiveRequest{std::string(relay::kSessionId), gw::camera_fork_rtsp_url(camera)}));
    // Asks what would be due 25 s from now without waiting for it. Exactly one entry means that
    // the start registered a single probe.
    EXPECT_EQ(gw::fork_probe_due(gw::gateway_now() + 25s).size(), 1u) << "its frame probe waits";
    EXPECT_EQ(log.count(std::string("live: 会话 ") + std::string(relay::kSessionId) +
                        " 起流分段 claim_to_push_ms="),
              1u);
    EXPECT_TRUE(receipts().empty());
}

// The path and the request come first and the picture second. The start is called with nothing
// publishing yet, and frames can reach the relay only after the publisher below has connected.
TEST_F(StreamStart, UsbCameraPublishesIntoTheSessionPath) {
    PLENWARTH_REQUIRE_RELAY_NS();
    relay::MediaServer server(dir_.path());
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string camera = "usb-cam-1";
    auto r = row("vision", camera);
    // Marks a camera plugged into the station, which publishes by itself; the network camera below
    // gives an address to pull from instead.
    r.usb_hub = true;
    lr::start_claimed_live_stream(ctx_, r);
    // The ingest publishes where its request points once the request is there.
    const auto request = vision_->live_request(camera);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target_url, gw::live_publish_url(relay::kSessionId));
    // Stands in for the ingest and publishes on the session's own path, so the media server has
    // something to hand to the push.
    relay::ForkPublisher ingest("live/" + std::string(relay::kSessionId), {320, 180, 15});
    EXPECT_GE(frames(), 30u) << server.log();
    EXPECT_TRUE(receipts().empty());
}

// No publisher is needed here: the media server fetches the picture itself from the address in the
// row, so the login must survive every step up to that connection.
TEST_F(StreamStart, NetworkCameraWithAnOddLoginPulledByTheMediaServer) {
    PLENWARTH_REQUIRE_RELAY_NS();
    relay::MediaServer server(dir_.path());
    ASSERT_TRUE(server.ready()) << server.log();
    RtspLavfi camera{RtspLavfi::odd_login()};
    ASSERT_TRUE(camera.ready());
    const auto login = RtspLavfi::odd_login();
    auto r = row("vision", "net-cam-1");
    // Both parts of the login are percent-encoded because characters such as @ and : have a
    // meaning of their own in an address. An @ in the password becomes %40; left bare, it could be
    // taken for the end of the login.
    r.source_ref = "rtsp://" + url_encode(login.user) + ":" + url_encode(login.password) + "@" +
                   camera.address("/ch2");
    lr::start_claimed_live_stream(ctx_, r);
    EXPECT_GE(frames(), 30u) << server.log();
    EXPECT_TRUE(receipts().empty());
}

TEST_F(StreamStart, FanOutFromAnAlwaysOnDrive) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string camera(relay::kCameraId);
    relay::ServerWithCamera rig(dir_.path(), gw::camera_fork_path_name(camera), {320, 180, 15});
    ASSERT_TRUE(rig.publishing) << rig.server.log();
    // The camera is listed as always-on, so the empty drive checked at the end is not simply that
    // of a camera the gateway was never told about.
    gw::set_always_on_cameras({camera});
    auto r = row("pack", camera);
    // This field is what makes the row a fan-out. The drive has its own session id, while the
    // frames are counted under the row's session, so they can only come from the push started for
    // the row.
    r.adopted_drive = gw::AlwaysOnDrive{.session_id = std::string(kDriveSession),
                                        .relay_base = relay_.base_url(),
                                        .hub_token = relay_.token(),
                                        .kind = gw::AlwaysOnDrive::PackFork};
    lr::start_claimed_live_stream(ctx_, r);
    EXPECT_GE(frames(), 30u) << rig.server.log();
    // Empty although frames are arriving, because the supervisor has no push of its own for this
    // session.
    EXPECT_EQ(gw::relay_push_status(relay::kSessionId), std::nullopt)
        << "the media server runs a fan-out's push";
    EXPECT_EQ(gw::always_on_drive(camera), std::nullopt) << "a fan-out is never a drive";
    EXPECT_TRUE(receipts().empty());
}

// A failed start has to undo what it had set up: the recorder's request and the tracker's mark are
// both gone afterwards, and the cloud gets one failed receipt.
TEST_F(StreamStart, NoPushToolEndsThePackSession) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const std::string camera(relay::kCameraId);
    // Recorded as a finished check without a result, not as one still running.
    push_tool(std::nullopt);
    test::LogCapture log;
    lr::start_claimed_live_stream(ctx_, row("pack", camera));
    const auto got = receipts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"end_reason", "start_failed"},
                            {"fail_code", "LIVE_START_TIMEOUT"},
                            {"outcome", "failed"},
                            {"session_id", relay::kSessionId}}));
    EXPECT_EQ(state_->dezizidado_handle->live_request(camera), std::nullopt)
        << "the recorder's request is removed";
    EXPECT_EQ(gw::relay_push_status(relay::kSessionId), std::nullopt);
    EXPECT_FALSE(gw::tracker_is_active(relay::kSessionId));
    EXPECT_EQ(log.count("live: pack 监督式直推启动失败，收口会话: "), 1u);
    // The session ends before anything is sent to the relay, so not even a POST is counted.
    EXPECT_EQ(relay_.posts(std::string(relay::kSessionId)), 0u);
}

// The failure is brought about by adding the session's path beforehand, so the start's own attempt
// to add it is turned down.
TEST_F(StreamStart, RefusedPullPathDropsTheNvrResolution) {
    PLENWARTH_REQUIRE_RELAY_NS();
    relay::MediaServer server(dir_.path());
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string session(relay::kSessionId), camera = "nvr-cam-1";
    // The session's path is taken already: the media server answers 400.
    ASSERT_TRUE(gw::mediamtx_add_publish_path(session, relay_.base_url(), relay_.token()));
    // Nothing needs to answer at this address, because the path is refused before the media server
    // would pull from it.
    const auto address = "rtsp://127.0.0.1:1/ch1";
    vision_->onvif()->set_resolved(camera, true, address, "H264", 640, 360);
    // Makes sure the resolution is really stored. Without this check, the empty entry expected
    // after the start would prove nothing.
    ASSERT_TRUE(vision_->onvif()->resolved_entry(camera, true));
    auto r = row("vision", camera);
    // The row carries the same address as the stored entry and is marked as resolved, like a
    // session that was started from that entry.
    r.source_ref = address;
    r.nvr_channel = true;
    r.nvr_resolved = true;
    test::LogCapture log;
    lr::start_claimed_live_stream(ctx_, r);
    EXPECT_EQ(log.count("live: vision 拉源 path 添加失败，收口会话: mediamtx 加拉源 path 被拒：400 "
                        "Bad Request"),
              1u);
    EXPECT_EQ(vision_->onvif()->resolved_entry(camera, true), std::nullopt)
        << "the next session resolves the channel afresh";
    const auto got = receipts();
    ASSERT_EQ(got.size(), 1u);
    // Read with an empty default, so a receipt without the field fails the comparison instead of
    // throwing. The code is the same one that a missing push tool gives.
    EXPECT_EQ(got[0].value("fail_code", ""), "LIVE_START_TIMEOUT");
    EXPECT_FALSE(gw::tracker_is_active(session));
}

}  // namespace
}  // namespace plenwarth::test
