// The recorder with the real video tool: the test pattern as a camera and a
// network camera on loopback (tests/support/video/rtsp_lavfi.py). Segments, the
// preview, the capture records, a graceful end on stop, restarts when the
// camera goes away or silent, and no password in any log line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "config/paths.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "recorder_port_fake.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingPort;

std::optional<fs::path> tool() {
    static const auto path = resolve_ffmpeg_program_verified();
    return path;
}

std::vector<fs::path> segment_files(const fs::path& dir) {
    static const std::regex kName(R"(seg-\d{8}T\d{6}(-[0-9]+)?\.mp4)");
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (std::regex_match(e.path().filename().string(), kName)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

using Statuses = std::vector<RecordingPort::Status>;

// The last status the port got is "recording".
bool recording_now(const Statuses& s) {
    return !s.empty() && s.back().state == RecorderState::Recording;
}

// How many times the port was told "recording" (once a capture start).
std::ptrdiff_t recording_starts(const Statuses& s) {
    return std::count_if(s.begin(), s.end(),
                         [](const auto& x) { return x.state == RecorderState::Recording; });
}

// Where a recorder runs: a HOME of its own holding the data folder the
// station makes at start (the records go there), a port that keeps every
// call, and the camera's segment folder.
struct RunPlace {
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    test::TempDir dir;
    fs::path cam = dir.path() / "cam";

    RunPlace() { fs::create_directories(config_dir()); }
};

class RecorderRunTest : public ::testing::Test, protected RunPlace {
protected:
    DeziZidadoSection lavfi() const {
        auto s = test::lavfi_section(320, 240, 10);
        s.segments_dir = cam.string();
        return s;
    }
};

TEST_F(RecorderRunTest, TestPatternRecordsPreviewsAndEndsGracefullyOnStop) {
    ASSERT_TRUE(tool());
    auto task = start_recorder_on(lavfi(), std::nullopt, port);
    ASSERT_TRUE(port->wait_status(recording_now, 30s));
    EXPECT_EQ(port->last_status()->detail, "正在录像（320x240@10）");
    EXPECT_EQ(port->segments_dir, cam);

    std::optional<std::uint32_t> pid;
    ASSERT_TRUE(port->wait_for([&] { return (pid = port->capture_pid()).has_value(); }, 10s));
    const auto regs = registered_capture_pids();
    EXPECT_NE(std::find(regs.begin(), regs.end(), *pid), regs.end());
    std::optional<CapturePidRecord> record;
    ASSERT_TRUE(
        port->wait_for([&] { return (record = load_capture_pid_record(cam)).has_value(); }, 10s));
    EXPECT_EQ(record->pid, *pid);
    EXPECT_EQ(record->segments_dir, cam.string());

    // Segments every 2 s, and a preview once a segment has closed.
    EXPECT_TRUE(port->wait_for([&] { return segment_files(cam).size() >= 3; }, 40s));
    EXPECT_TRUE(port->wait_for([&] { return port->snapshots_ok() >= 1; }, 40s));
    EXPECT_TRUE(fs::exists(cam / "snapshot.jpg"));
    // Pictures arrive: recording (on a loaded machine the 4 s frame gate of
    // 2 s segments may fire before the tool's first segment; it recovers).
    EXPECT_TRUE(port->wait_for(
        [&] {
            return port->last_status()->state == RecorderState::Recording &&
                   port->honesty() == HonestyVerdict::None;
        },
        20s));

    // A stop request: the capture gets SIGINT and closes its segment.
    task.request_stop();
    ASSERT_TRUE(task.wait_finished(*system_clock(), 15s));
    EXPECT_FALSE(process_alive(*pid));
    const auto files = segment_files(cam);
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(test::segment_plays(files.back())) << files.back();
    EXPECT_FALSE(load_capture_pid_record(cam));
    const auto after = registered_capture_pids();
    EXPECT_EQ(std::find(after.begin(), after.end(), *pid), after.end());
    EXPECT_EQ(port->capture_pid(), std::nullopt);
}

TEST_F(RecorderRunTest, ThroughTheSharedHandle) {
    ASSERT_TRUE(tool());
    auto handle = DeziZidadoHandle::create();
    auto task = start_recorder(lavfi(), std::nullopt, handle);
    ASSERT_TRUE(
        port->wait_for([&] { return handle->status().state == RecorderState::Recording; }, 30s));
    EXPECT_EQ(handle->status().detail, "正在录像（320x240@10）");
    EXPECT_EQ(handle->segments_dir(), cam);
    EXPECT_EQ(handle->honesty(), HonestyVerdict::None);
    EXPECT_TRUE(handle->capture_pid().has_value());
    // The disk refresh publishes the newest segment and keeps the baseline.
    ASSERT_TRUE(port->wait_for([&] { return handle->status().last_segment_at.has_value(); }, 30s));
    EXPECT_TRUE(port->wait_for(
        [&] { return load_recorder_baseline(recorder_baseline_path()).has_value(); }, 20s));
    EXPECT_GT(handle->status().disk_used_bytes, 0u);
    // A preview once a segment has closed, and the handle serves it.
    ASSERT_TRUE(port->wait_for([&] { return handle->preview().last_ok.has_value(); }, 40s));
    const auto picture = handle->snapshot();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->jpeg.starts_with("\xFF\xD8")) << "a JPEG";
    task.request_stop();
    ASSERT_TRUE(task.wait_finished(*system_clock(), 15s));
    EXPECT_EQ(handle->capture_pid(), std::nullopt);
}

TEST_F(RecorderRunTest, AKeptPreviewIsNotedAtStart) {
    ASSERT_TRUE(tool());
    fs::create_directories(cam);
    test::write_all(cam / "snapshot.jpg", "jpeg");
    auto task = start_recorder_on(lavfi(), std::nullopt, port);
    EXPECT_TRUE(port->wait_for([&] { return port->snapshots_ok() >= 1; }, 10s));
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(*system_clock(), 15s));
}

// A way the network camera goes while the recorder records from it.
struct CameraLoss {
    const char* name;
    // Takes the camera away; false when that failed.
    std::function<bool(test::RtspLavfi&)> take_away;
    // Where the case waits for the end first: the start of the detail of the
    // "stopped" status it shows.
    std::optional<std::string> stopped_detail;
    // How long, from there, the next capture may take to start.
    std::chrono::seconds restart_within;
    // Brings the camera back before the recorder stops, where it can come back.
    std::function<void(test::RtspLavfi&)> bring_back;
};

// Records from a camera with a login that needs escaping, takes the camera
// away, waits for the next capture to start and stops; no log line may show
// the password.
void lose_camera_and_restart(const CameraLoss& loss) {
    RunPlace run;
    test::RtspLavfi camera{test::RtspLavfi::odd_login()};
    ASSERT_TRUE(camera.ready());
    ASSERT_TRUE(tool());
    test::LogCapture log;
    DeziZidadoSection section;
    section.source_type = "rtsp";
    section.device = camera.address("/ch2");
    section.segment_seconds = 2;
    section.segments_dir = run.cam.string();
    const auto login = test::RtspLavfi::odd_login();
    auto task = start_recorder_on(section, RtspCredentials{login.user, login.password}, run.port);
    ASSERT_TRUE(run.port->wait_status(recording_now, 30s));
    EXPECT_EQ(run.port->last_status()->detail, "正在录像（摄像头端画质）");
    ASSERT_TRUE(run.port->wait_for([&] { return !segment_files(run.cam).empty(); }, 30s));

    ASSERT_TRUE(loss.take_away(camera));
    const auto lost = std::chrono::steady_clock::now();
    if (loss.stopped_detail) {
        ASSERT_TRUE(run.port->wait_status(
            [&](const Statuses& s) {
                return !s.empty() && s.back().state == RecorderState::Stopped &&
                       s.back().detail.starts_with(*loss.stopped_detail);
            },
            60s));
    }
    // The next child starts (after the restart delay).
    EXPECT_TRUE(run.port->wait_status([](const Statuses& s) { return recording_starts(s) >= 2; },
                                      loss.restart_within));
    const auto took = std::chrono::steady_clock::now() - lost;
    std::cerr << loss.name << ": restart after "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
    if (loss.bring_back) loss.bring_back(camera);
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(*system_clock(), 15s));
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find(login.password), std::string::npos) << l;
        EXPECT_EQ(l.find(percent_encode_userinfo(login.password)), std::string::npos) << l;
    }
}

TEST(RecorderRtspRunTest, ALostCameraEndsTheCaptureAndItRestarts) {
    const std::vector<CameraLoss> cases = {
        // Killed: the tool ends at once; the next child fails, nobody answers.
        {"killed",
         [](test::RtspLavfi& c) {
             c.kill();
             return true;
         },
         "录像进程意外退出", 30s, nullptr},
        // Silent: the input's 15 s read limit ends the tool (later on a loaded
        // machine).
        {"silent", [](test::RtspLavfi& c) { return c.pause(); }, std::nullopt, 90s,
         [](test::RtspLavfi& c) { c.resume(); }},
    };
    for (const auto& loss : cases) {
        SCOPED_TRACE(loss.name);
        lose_camera_and_restart(loss);
    }
}

}  // namespace
}  // namespace plenwarth
