// The packing-camera roster on a station, end to end: the fake back end's
// registry over HTTPS, a camera listed from a fake V4L2 tree, the roster's
// turns as the orchestrator runs them, and the station's own recording
// supervisor with the real video tool (the test pattern as the camera). An
// enabled row records in its camera's folder; disabled, the capture ends;
// the log keeps no key and no stream login.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/atomic_file.hpp"
#include "camera/video_source.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/dezizidado_task.hpp"
#include "cloudsync/pv_camera_task.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_pack_cameras.hpp"
#include "logging/logging.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/process_gone.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/fake_v4l2.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePackCameras;

constexpr const char* kKey = "anon-key-e2e-secret";
constexpr const char* kStreamPassword = "stream-pw-secret";

// Segments of a folder grown past the stub size.
std::set<std::string> grown_segments(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto name = e.path().filename().string();
        std::error_code size_ec;
        if (name.starts_with("seg-") && name.ends_with(".mp4") &&
            fs::file_size(e.path(), size_ec) > 4095 && !size_ec)
            out.insert(name);
    }
    return out;
}

class PvRosterStation : public test::SandboxTest {
protected:
    void SetUp() override {
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
        ASSERT_TRUE(
            install_logging(LogSetup{.dir = log_dir(), .level_filter = "info", .console_fd = -1}));
        fake_.set_credentials({.key = kKey});
        v4l2_.add_node(0, "Desk Cam", "0",
                       test::FakeUsbDevice{
                           .folder = "1-2", .vendor = "046d", .product = "0825", .serial = "SN1"});
        cams_.put_cameras(json::array(
            {row("cam:a", true), row("cam:net", false,
                                     {{"source_type", "rtsp"},
                                      {"source_ref", std::string("rtsp://op:") + kStreamPassword +
                                                         "@127.0.0.1:9/x"}})}));

        HubConfig cfg;
        cfg.hub.hub_id = "11111111-2222-4333-8444-555555555555";
        cfg.hub.token_salt = "salt";
        cfg.hub.pairing_code = "ABC123";
        cfg.hub.token_hash = "hash";
        cfg.cloud = fake_.section({.key = kKey, .hub_row_id = "hub-1", .enabled = true});
        auto& s = cfg.dezizidado;
        s.enabled = true;
        s.width = 320;
        s.height = 240;
        s.fps = 10;
        s.segment_seconds = 2;
        s.segments_dir = root().string();
        ASSERT_TRUE(cfg.save());
        auto handle = DeziZidadoHandle::create(system_clock(),
                                               CameraListing{.devices = [roots = v4l2_.roots()] {
                                                   return discover_video_devices(roots);
                                               }});
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", system_clock(), handle);

        SupervisorDeps deps = station_supervisor_deps(pv_station(state_));
        deps.start_live_manager = [](std::stop_token) {};
        deps.full_tick_step = [](const CloudRoundInput&) {};
        deps.retrieval_tick_step = [](const CloudRoundInput&) {};
        deps.full_tick_end = [] {};
        deps.beacon_status_write = [](const CloudRoundInput&) {};
        supervisor_ = std::make_unique<RecordingSupervisor>(state_->dezizidado_handle, deps);
        supervisor_->start_up();
    }
    void TearDown() override {
        if (supervisor_) {
            state_->dezizidado_handle->set_cloud_desired(false);
            supervisor_->round();
            supervisor_.reset();
        }
        for (auto pid : registered_capture_pids()) {
            EXPECT_TRUE(test::wait_process_gone(static_cast<pid_t>(pid), 30s)) << "capture " << pid;
            unregister_capture_pid(pid);
        }
        uninstall_logging();
    }

    static json row(std::string id, bool enabled, json extra = json::object()) {
        json r =
            FakePackCameras::camera_row(std::move(id), "hub-1", enabled, "2027-01-01T00:00:00Z");
        r["source_type"] = "lavfi";
        r["source_ref"] = "0";
        r["station_id"] = "st-1";
        r.update(extra);
        return r;
    }
    fs::path root() const { return home() / "segs"; }
    // One turn of the roster loop, as a discovery refresh makes it run.
    void refresh_turn() {
        state_->dezizidado_handle->request_discovery_refresh();
        ASSERT_TRUE(state_->dezizidado_handle->discovery_refresh.try_take());
        cloud::pv_camera_turn(state_, clients_);
    }

    test::FakeCloud fake_;
    FakePackCameras cams_{fake_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeV4l2 v4l2_{home() / "v4l2"};
    cloud::SbClientCache clients_;
    std::shared_ptr<HubState> state_;
    std::unique_ptr<RecordingSupervisor> supervisor_;
};

TEST_F(PvRosterStation, AnEnabledRowRecordsInItsFolderAndStopsWhenDisabled) {
    ASSERT_TRUE(resolve_ffmpeg_program_verified()) << "needs the video tool";
    const fs::path folder = root() / "cam_a";

    // Two refresh rounds: the first binds the listed camera and writes its
    // stable id back, the second finds everything settled.
    refresh_turn();
    refresh_turn();
    const auto cfg = state_->config.snapshot();
    ASSERT_EQ(cfg.dezizidado.cameras.size(), 1u);
    EXPECT_EQ(cfg.dezizidado.cameras[0].camera_id, "cam:a");
    EXPECT_EQ(cams_.cameras()[0]["stable_id"], "linux-v4l2:046d:0825:SN1");
    EXPECT_EQ(cams_.discovered().size(), 1u);
    std::size_t patches = 0;
    for (const auto& r : cams_.requests_to(FakePackCameras::kCameras))
        patches += r.method == "PATCH";
    EXPECT_EQ(patches, 1u) << "no write-back once settled";
    EXPECT_EQ(state_->dezizidado_handle->cloud_desired(), true);

    supervisor_->round();
    EXPECT_TRUE(test::wait_in_folder(
        folder, [&] { return !grown_segments(folder).empty(); }, 60s))
        << "no segment in cam_a";
    const auto pid = state_->dezizidado_handle->capture_pid();
    ASSERT_TRUE(pid);

    cams_.put_cameras(
        json::array({row("cam:a", false, {{"stable_id", "linux-v4l2:046d:0825:SN1"}})}));
    refresh_turn();
    EXPECT_EQ(state_->dezizidado_handle->cloud_desired(), false);
    supervisor_->round();
    EXPECT_TRUE(test::wait_process_gone(static_cast<pid_t>(*pid), 30s)) << "the capture still runs";
    EXPECT_FALSE(supervisor_->primary_running());

    const std::string log = read_file(log_path()).value_or("");
    EXPECT_NE(log.find("dezizidado: 身份映射/相机绑定已按云端名册对账更新"), std::string::npos);
    EXPECT_EQ(log.find(kKey), std::string::npos) << "the data-service key";
    EXPECT_EQ(log.find(kStreamPassword), std::string::npos) << "a stream login";
}

}  // namespace
}  // namespace plenwarth
