// What the relay loop reads of the cloud, against the fake cloud's tables:
// the always-on camera set from the packing cameras or, when that read fails,
// from the platform configuration; and the strict session list the keeper asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "base/http_client.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/live_relay/housekeeping.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/cloud_gate.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
using test::FakeCloud;
using test::FakeLiveSessions;

constexpr const char* kKey = "anon-key";

class RelayCloud : public ::testing::Test {
protected:
    RelayCloud() {
        cloud_.set_credentials({.key = kKey});
        live_gateway::reset_gateway_for_tests();
    }
    ~RelayCloud() override { live_gateway::reset_gateway_for_tests(); }
    SbClient sb() { return SbClient::make(cloud_.base_url(), kKey, "org-1").value(); }
    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeLiveSessions live_{cloud_};
};

TEST_F(RelayCloud, AlwaysOnSetFromPackCamerasElseThePlatformValue) {
    live_.put_pack_cameras(json::array({{{"id", "cam-a"}, {"always_on", true}},
                                        {{"id", "cam-b"}, {"always_on", false}},
                                        {{"id", 7}, {"always_on", true}}}));
    live_.set_platform_config("vision_live.always_on_cameras", "[\"cam-z\"]");
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-a"});

    live_.put_pack_cameras(json::array());
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{}) << "an empty answer is a list";

    cloud_.set_fault("GET /rest/v1/pack_cameras", test::Fault{.status = 500, .times = 100});
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-z"});
    live_.set_platform_config("vision_live.always_on_cameras", json::array({" cam-1 ", 3}));
    EXPECT_EQ(read_always_on_cameras(sb()), Ids{"cam-1"});

    // A camera that leaves the set loses its drive, with one line.
    live_gateway::cache_always_on_drive("cam-9", {"s-9", "https://r", "t", std::nullopt, 0});
    test::LogCapture log;
    refresh_always_on_cameras(sb());
    EXPECT_TRUE(live_gateway::always_on_contains("cam-1"));
    EXPECT_FALSE(live_gateway::always_on_drive("cam-9"));
    EXPECT_EQ(log.count("live: 相机 cam-9 已移出常开集，摘除驱动账（会话 s-9 不再保持/重驱）"), 1u);

    cloud_.set_fault("GET /rest/v1/platform_config", test::Fault{.status = 500, .times = 100});
    EXPECT_EQ(read_always_on_cameras(sb()), std::nullopt) << "neither source: no list";
}

TEST_F(RelayCloud, TheSessionListAnswersOnlyTheAskedIds) {
    live_.put_sessions(
        {json{{"id", "s1"}, {"status", "active"}}, json{{"id", "s2"}, {"status", "ended"}}});
    auto post = [&](std::string body) {
        HttpRequest req;
        req.method = "POST";
        req.url = cloud_.base_url() + FakeLiveSessions::kListPath;
        req.headers = {{"Authorization", "Bearer k"},
                       {"x-hub-id", "row-1"},
                       {"Content-Type", "application/json"}};
        req.body = std::move(body);
        return HttpClient().send(req).value();
    };
    auto r = post(R"({"ids":["s2","s9"]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["sessions"], json::array({{{"id", "s2"}, {"status", "ended"}}}));
    EXPECT_EQ(post("{}").status, 400);
    EXPECT_EQ(post(R"({"ids":[1]})").status, 400);
    EXPECT_EQ(live_.list_requests(), (std::vector<Ids>{{"s2", "s9"}}));
}

// A round on the fake cloud with the live switch, never reaching a media
// server: off disarms every fork (bumping only cameras whose fork changes);
// on with a media server that cannot start suspends the live requests.
TEST_F(RelayCloud, TheLiveSwitchArmsAndDisarmsTheRecordersForks) {
    const std::string uuid = "0f0e0d0c-0b0a-4909-8807-060504030201";
    test::TempDir dir;
    HubConfig config;
    for (const std::string& id : {uuid, std::string("abc"), std::string("idle-cam")}) {
        LocalCameraEntry cam;
        cam.local_key = "cloud:" + id;
        cam.camera_id = id;
        config.dezizidado.cameras.push_back(cam);
    }
    auto state = HubState::with_base_dir(config, dir.path());
    auto& handle = *state->dezizidado_handle;
    handle.set_fork_armed(uuid, true);
    handle.set_fork_armed("abc", true);
    const auto gen = [&](const std::string& id) { return handle.live_generation(id); };
    const auto before = std::make_tuple(gen(uuid), gen("abc"), gen("idle-cam"));

    CloudCfg snap;
    snap.supabase_url = cloud_.base_url();
    snap.anon_key = kKey;
    snap.organization_id = "org-1";
    snap.hub_row_id = "row-1";
    live_.set_platform_config("vision_live.relay_url", "  https://relay.example  ");
    LiveRoundMemory memory;
    EXPECT_EQ(sync_live_sessions(state, snap, memory), "https://relay.example") << "trimmed";
    EXPECT_FALSE(handle.live_cloud_enabled()) << "no switch row: unknown, nothing changes";
    EXPECT_EQ(handle.effective_fork_url(uuid), live_gateway::camera_fork_rtsp_url(uuid));

    live_.set_platform_config("dezizidado.live_enabled", "true");
    sync_live_sessions(state, snap, memory);
    EXPECT_FALSE(handle.live_cloud_enabled()) << "a text is not a switch";

    live_.set_platform_config("dezizidado.live_enabled", false);
    sync_live_sessions(state, snap, memory);
    EXPECT_EQ(handle.live_cloud_enabled(), false);
    EXPECT_FALSE(handle.effective_fork_url(uuid));
    EXPECT_FALSE(handle.effective_fork_url("abc"));
    EXPECT_EQ(gen(uuid), std::get<0>(before) + 1);
    EXPECT_EQ(gen("abc"), std::get<1>(before) + 1);
    EXPECT_EQ(gen("idle-cam"), std::get<2>(before)) << "nothing changed for it";

    // On, but the media server cannot start (a remembered failure answers).
    live_gateway::ensure_remember_failure(live_gateway::MediamtxError::make(
        live_gateway::MediamtxErrorKind::ProgramMissing, "没有程序"));
    handle.set_live_request("abc", {"s1", "rtsp://127.0.0.1:8554/cam/abc"});
    live_.set_platform_config("dezizidado.live_enabled", true);
    test::LogCapture log;
    sync_live_sessions(state, snap, memory);
    live_gateway::ensure_clear_failure();
    EXPECT_EQ(handle.live_cloud_enabled(), true);
    EXPECT_TRUE(handle.live_suppressed());
    EXPECT_FALSE(handle.live_request("abc")) << "requests dropped while the server is away";
    EXPECT_FALSE(handle.effective_fork_url(uuid)) << "the fork set is left as it was";
    EXPECT_EQ(
        log.count("live: 分发面常驻拉起失败（kind=program_missing），本轮继续（领取路径仍会兜底 "
                  "ensure）：没有程序"),
        1u);
}

// The recorders' wish to record is the packing-camera roster's: live rounds
// with the live switch off (or on) leave it as the roster wrote it, so the
// recording supervisor keeps its gate open (or closed) through them.
TEST_F(RelayCloud, LiveRoundsLeaveTheRostersWishToRecord) {
    test::TempDir dir;
    HubConfig config;
    LocalCameraEntry cam;
    cam.local_key = "cloud:c1";
    cam.camera_id = "c1";
    config.dezizidado.cameras.push_back(cam);
    auto state = HubState::with_base_dir(config, dir.path());
    auto& handle = *state->dezizidado_handle;
    CloudCfg snap;
    snap.supabase_url = cloud_.base_url();
    snap.anon_key = kKey;
    snap.organization_id = "org-1";
    snap.hub_row_id = "row-1";
    LiveRoundMemory memory;

    // The roster found an enabled camera; the live switch is off.
    handle.set_cloud_desired(true);
    live_.set_platform_config("dezizidado.live_enabled", false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sync_live_sessions(state, snap, memory);
        EXPECT_EQ(handle.live_cloud_enabled(), false);
        EXPECT_EQ(handle.cloud_desired(), true);
        EXPECT_EQ(cloud_gate_from(handle.cloud_desired()), CloudGate::Open);
    }

    // No enabled row; the switch on does not force recording on.
    handle.set_cloud_desired(false);
    live_gateway::ensure_remember_failure(live_gateway::MediamtxError::make(
        live_gateway::MediamtxErrorKind::ProgramMissing, "没有程序"));
    live_.set_platform_config("dezizidado.live_enabled", true);
    sync_live_sessions(state, snap, memory);
    live_gateway::ensure_clear_failure();
    EXPECT_EQ(handle.live_cloud_enabled(), true);
    EXPECT_EQ(handle.cloud_desired(), false);
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay
