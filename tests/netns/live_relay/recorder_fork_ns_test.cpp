// The station's own recorder and its fork output against the media-server
// stand-in: a round of the live loop with the cloud's switch on arms the
// camera, the recorder's capture of a loopback network camera publishes into
// the camera's fork path; the switch off disarms it, and the next capture
// records without a fork.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

#include "base/clock.hpp"
#include "base/stoppable_task.hpp"
#include "camera/video_source.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;
namespace gw = live_gateway;
namespace fs = std::filesystem;

// A bound camera whose id the media server's patterns do not take: never
// armed, so no switch may touch its recorder.
constexpr std::string_view kRefusedCamera = "CAM-9";

// The command line of a running process, one text per argument (empty for a
// while after its start: the system fills it in late in the exec).
std::vector<std::string> read_command_line(std::uint32_t pid) {
    auto p = test::read_process(static_cast<pid_t>(pid));
    return p ? std::move(p->argv) : std::vector<std::string>{};
}

// The command line once the process shows one (within 5 s).
std::vector<std::string> command_line(std::uint32_t pid) {
    std::vector<std::string> args;
    eventually([&] { return !(args = read_command_line(pid)).empty(); }, 5s);
    return args;
}

bool ends_with_args(const std::vector<std::string>& args, const std::vector<std::string>& tail) {
    return args.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(),
                      args.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// A station with the media-server stand-in and the cloud's live switch, one
// recorded network camera on loopback and one camera the server refuses.
class RecorderFork : public ::testing::Test {
protected:
    RecorderFork() {
        gw::reset_gateway_for_tests();
        fs::create_directories(config_dir());
        cloud_.set_credentials({.key = "anon-key"});
        HubConfig config;
        for (const std::string& id : {camera_, std::string(kRefusedCamera)}) {
            LocalCameraEntry entry;
            entry.local_key = "cloud:" + id;
            entry.camera_id = id;
            config.dezizidado.cameras.push_back(entry);
        }
        state_ = HubState::with_base_dir(config, home_.path());
        snap_.supabase_url = cloud_.base_url();
        snap_.anon_key = "anon-key";
        snap_.organization_id = "org-1";
        snap_.hub_row_id = "row-1";
        live_.set_platform_config("vision_live.relay_url", "https://127.0.0.1:1");
    }
    ~RecorderFork() override {
        if (recorder_.valid()) stop_recorder();
        gw::relay_push_prune({});
        EXPECT_TRUE(gw::relay_push_wait_supervisors_ended(20s));
        gw::reset_gateway_for_tests();
    }

    void round_with_switch(bool on) {
        live_.set_platform_config("dezizidado.live_enabled", on);
        cloud::live_relay::sync_live_sessions(state_, snap_, memory_);
    }

    // The camera's section as the supervisor hands it to its recorder: the
    // network camera, bound to the cloud camera, recording 2 s segments. The
    // local tap output is left out: only the fork is under test here.
    DeziZidadoSection section() const {
        DeziZidadoSection s;
        s.source_type = "rtsp";
        s.device = lavfi_.address("/ch2");
        s.camera_id = camera_;
        s.live_enabled = false;
        s.segment_seconds = 2;
        s.segments_dir = (home_.path() / "cam").string();
        return s;
    }

    // Starts the recorder on the station's handle and waits for its capture
    // to run; the capture's process id (0 when none came within 30 s).
    std::uint32_t start_recorder_and_wait(std::optional<std::uint32_t> not_this = std::nullopt) {
        const auto handle = state_->dezizidado_handle;
        recorder_ = start_recorder(section(), std::nullopt, handle);
        std::optional<std::uint32_t> pid;
        eventually(
            [&] {
                pid = handle->capture_pid();
                return pid && pid != not_this;
            },
            30s);
        return pid && pid != not_this ? *pid : 0;
    }

    void stop_recorder() {
        recorder_.request_stop();
        EXPECT_TRUE(recorder_.wait_finished(*system_clock(), 20s));
        recorder_ = {};
    }

    // The process id of the station's own media server; -1 when it has none.
    static pid_t server_pid() {
        return gw::with_gateway([](gw::LiveGatewayState& s) {
            return s.mediamtx_child ? s.mediamtx_child->pid() : pid_t{-1};
        });
    }

    gw::PathAnswer fork_path() const {
        return gw::mediamtx_path_get(gw::camera_fork_path_name(camera_));
    }

    const std::string camera_{relay::kCameraId};
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv server_env_{"PLENWARTH_MEDIAMTX_PATH", relay::mediamtx_program().string()};
    FakeCloud cloud_;
    ScopedEnv cloud_ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeLiveSessions live_{cloud_};
    RtspLavfi lavfi_;
    std::shared_ptr<HubState> state_;
    cloud::CloudCfg snap_;
    cloud::live_relay::LiveRoundMemory memory_;
    StoppableTask recorder_;
};

TEST_F(RecorderFork, SwitchOnForksTheRecordersCaptureIntoItsPathAndOffDisarmsIt) {
    PLENWARTH_REQUIRE_RELAY_NS();
    ASSERT_TRUE(lavfi_.ready());
    ASSERT_TRUE(resolve_ffmpeg_program_verified()) << "no video tool";
    const auto handle = state_->dezizidado_handle;
    const std::string fork_url = gw::camera_fork_rtsp_url(camera_);

    round_with_switch(true);
    ASSERT_TRUE(gw::mediamtx_api_healthy()) << "the switch started the station's own server";
    ASSERT_TRUE(wait_for_text(gw::mediamtx_log_path(), "[RTSP] listener opened", 20s));
    EXPECT_EQ(handle->effective_fork_url(camera_), fork_url);
    EXPECT_EQ(handle->effective_fork_url(kRefusedCamera), std::nullopt);
    const auto armed_generation = handle->live_generation(camera_);
    EXPECT_GT(armed_generation, 0);
    EXPECT_EQ(handle->live_generation(kRefusedCamera), 0);

    // The recorder's own capture carries the fork output, and the media
    // server takes what it publishes.
    const auto first = start_recorder_and_wait();
    ASSERT_NE(first, 0u) << handle->status().detail;
    const auto first_args = command_line(first);
    EXPECT_TRUE(ends_with_args(first_args, relay::fork_output_args(fork_url)))
        << testing::PrintToString(first_args);
    ASSERT_TRUE(wait_for_text(gw::mediamtx_log_path(),
                              relay::publishing_line(gw::camera_fork_path_name(camera_)), 30s))
        << gw::read_log_window(gw::mediamtx_log_path(), 0).first << handle->status().detail;
    EXPECT_TRUE(relay::wait_path_bytes(gw::camera_fork_path_name(camera_)))
        << gw::read_log_window(gw::mediamtx_log_path(), 0).first;

    // A second round with the switch still on changes nothing.
    round_with_switch(true);
    EXPECT_EQ(handle->live_generation(camera_), armed_generation);

    // Off: the camera loses its fork and its generation moves once, so the
    // supervisor restarts that recorder; the refused camera is untouched.
    round_with_switch(false);
    EXPECT_EQ(handle->live_cloud_enabled(), false);
    EXPECT_EQ(handle->effective_fork_url(camera_), std::nullopt);
    EXPECT_EQ(handle->live_generation(camera_), armed_generation + 1);
    EXPECT_EQ(handle->live_generation(kRefusedCamera), 0);

    // The restart the supervisor makes of a moved generation: the next
    // capture records without a fork, and the fork path is gone.
    stop_recorder();
    const auto second = start_recorder_and_wait(first);
    ASSERT_NE(second, 0u) << handle->status().detail;
    const auto args = command_line(second);
    ASSERT_FALSE(args.empty()) << "the capture ended at once";
    EXPECT_EQ(std::find(args.begin(), args.end(), fork_url), args.end());
    EXPECT_FALSE(ends_with_args(args, relay::fork_output_args(fork_url)));
    EXPECT_NE(fork_path().kind, gw::PathAnswer::Kind::Found)
        << gw::read_log_window(gw::mediamtx_log_path(), 0).first;
    stop_recorder();
}

TEST_F(RecorderFork, AKilledServerIsStartedAgainAndTheRestartedCaptureForksIntoIt) {
    PLENWARTH_REQUIRE_RELAY_NS();
    ASSERT_TRUE(lavfi_.ready());
    ASSERT_TRUE(resolve_ffmpeg_program_verified()) << "no video tool";
    const auto handle = state_->dezizidado_handle;
    const std::string fork_name = gw::camera_fork_path_name(camera_);
    const auto server_log = [] { return gw::read_log_window(gw::mediamtx_log_path(), 0).first; };

    round_with_switch(true);
    const pid_t killed = server_pid();
    ASSERT_GT(killed, 0) << "the switch started the station's own server";
    const auto first = start_recorder_and_wait();
    ASSERT_NE(first, 0u) << handle->status().detail;
    ASSERT_TRUE(relay::wait_path_bytes(fork_name, 30s)) << server_log();
    const auto generation = handle->live_generation(camera_);

    // The server goes between two rounds: the capture that published into it
    // lost its fork output, so the next round, which starts a server again,
    // moves the camera's generation for the supervisor to restart it.
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(gw::with_gateway([](gw::LiveGatewayState& s) {
        return s.mediamtx_child && s.mediamtx_child->wait_for(10s);
    })) << "the killed server ended";
    round_with_switch(true);
    EXPECT_TRUE(gw::mediamtx_api_healthy()) << "the round started a server again";
    EXPECT_NE(server_pid(), killed);
    EXPECT_GT(handle->live_generation(camera_), generation);
    EXPECT_EQ(handle->effective_fork_url(camera_), gw::camera_fork_rtsp_url(camera_));
    EXPECT_FALSE(handle->live_suppressed());
    EXPECT_EQ(handle->live_generation(kRefusedCamera), 0);

    // A round with the server alive moves nothing.
    const auto restarted = handle->live_generation(camera_);
    round_with_switch(true);
    EXPECT_EQ(handle->live_generation(camera_), restarted);

    // The supervisor's restart of the moved generation: the next capture
    // forks into the new server.
    stop_recorder();
    const auto second = start_recorder_and_wait(first);
    ASSERT_NE(second, 0u) << handle->status().detail;
    EXPECT_TRUE(relay::wait_path_bytes(fork_name, 30s)) << server_log();
    stop_recorder();
}

}  // namespace
}  // namespace plenwarth::test
