// The recorder with the real video tool: the test pattern as a camera and a
// network camera on loopback (tests/support/rtsp_lavfi.py). Segments, the
// preview, the capture records, a graceful end on stop, restarts when the
// camera goes away or silent, and no password in any log line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/process.hpp"
#include "config/paths.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "recorder_port_fake.hpp"
#include "support/log_capture.hpp"
#include "support/rtsp_lavfi.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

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

// Whether ffprobe reads a duration from the file (an MP4 without its index
// gives "moov atom not found" and none).
bool plays(const fs::path& file) {
    auto probe = tool()->parent_path() / "ffprobe";
    auto r = run_process({.argv = {probe.string(), "-v", "error", "-show_entries",
                                   "format=duration", "-of", "csv=p=0", file.string()},
                          .timeout = 20s});
    if (!r || !r->success()) return false;
    try {
        return std::stod(r->out) > 0;
    } catch (...) {
        return false;
    }
}

class RecorderRunTest : public test::SandboxTest {
protected:
    // The station makes its data folder at start; the records go there.
    RecorderRunTest() { fs::create_directories(config_dir()); }

    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    test::TempDir dir;
    fs::path cam = dir.path() / "cam";

    DeziZidadoSection lavfi() const {
        DeziZidadoSection s;
        s.source_type = "lavfi";
        s.width = 320;
        s.height = 240;
        s.fps = 10;
        s.segment_seconds = 2;
        s.segments_dir = cam.string();
        return s;
    }
};

TEST_F(RecorderRunTest, TestPatternRecordsPreviewsAndEndsGracefullyOnStop) {
    ASSERT_TRUE(tool());
    auto task = start_recorder_on(lavfi(), std::nullopt, port);
    ASSERT_TRUE(port->wait_status(
        [](const auto& s) { return !s.empty() && s.back().state == RecorderState::Recording; },
        30s));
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
    EXPECT_TRUE(plays(files.back())) << files.back();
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

class RecorderRtspRunTest : public RecorderRunTest {
protected:
    test::RtspLavfi camera{test::RtspLavfi::odd_login()};

    DeziZidadoSection rtsp() const {
        DeziZidadoSection s;
        s.source_type = "rtsp";
        s.device = camera.address("/ch2");
        s.segment_seconds = 2;
        s.segments_dir = cam.string();
        return s;
    }
    RtspCredentials login() const {
        return {test::RtspLavfi::odd_login().user, test::RtspLavfi::odd_login().password};
    }
    static void expect_no_password(const test::LogCapture& log) {
        const auto pw = test::RtspLavfi::odd_login().password;
        for (const auto& l : log.lines()) {
            EXPECT_EQ(l.find(pw), std::string::npos) << l;
            EXPECT_EQ(l.find(percent_encode_userinfo(pw)), std::string::npos) << l;
        }
    }
};

TEST_F(RecorderRtspRunTest, AKilledCameraStopsAndRestarts) {
    ASSERT_TRUE(camera.ready());
    ASSERT_TRUE(tool());
    test::LogCapture log;
    auto task = start_recorder_on(rtsp(), login(), port);
    ASSERT_TRUE(port->wait_status(
        [](const auto& s) { return !s.empty() && s.back().state == RecorderState::Recording; },
        30s));
    EXPECT_EQ(port->last_status()->detail, "正在录像（摄像头端画质）");
    ASSERT_TRUE(port->wait_for([&] { return !segment_files(cam).empty(); }, 30s));

    camera.kill();
    ASSERT_TRUE(port->wait_status(
        [](const auto& s) {
            return !s.empty() && s.back().state == RecorderState::Stopped &&
                   s.back().detail.starts_with("录像进程意外退出");
        },
        60s));
    // After the restart delay the next child starts (and fails: nobody answers).
    EXPECT_TRUE(port->wait_status(
        [](const auto& s) {
            return std::count_if(s.begin(), s.end(), [](const auto& x) {
                       return x.state == RecorderState::Recording;
                   }) >= 2;
        },
        30s));
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(*system_clock(), 15s));
    expect_no_password(log);
}

TEST_F(RecorderRtspRunTest, ASilentCameraEndsTheCaptureAndRestarts) {
    ASSERT_TRUE(camera.ready());
    ASSERT_TRUE(tool());
    test::LogCapture log;
    auto task = start_recorder_on(rtsp(), login(), port);
    ASSERT_TRUE(port->wait_status(
        [](const auto& s) { return !s.empty() && s.back().state == RecorderState::Recording; },
        30s));
    ASSERT_TRUE(port->wait_for([&] { return !segment_files(cam).empty(); }, 30s));
    ASSERT_TRUE(camera.pause());
    const auto paused = std::chrono::steady_clock::now();
    // The input's 15 s read limit ends the tool (later on a loaded machine).
    ASSERT_TRUE(port->wait_status(
        [](const auto& s) {
            return std::count_if(s.begin(), s.end(), [](const auto& x) {
                       return x.state == RecorderState::Recording;
                   }) >= 2;
        },
        90s));
    const auto took = std::chrono::steady_clock::now() - paused;
    std::cerr << "restart after the pause: "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
    camera.resume();
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(*system_clock(), 15s));
    expect_no_password(log);
}

}  // namespace
}  // namespace plenwarth
