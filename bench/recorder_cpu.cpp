// What recording one network camera costs: the recorder runs for a while
// (PLENWARTH_BENCH_RECORDER_SECS, default 120) against a 1280x720 at 30 fps
// camera on loopback (tests/support/video/rtsp_lavfi.py, "/hd"), and the run reports
// - the capture child's CPU seconds with the recorder's own arguments
//   (libx264 veryfast), live tap off and on, beside a "-c:v copy" capture of
//   the same input into the same kind of segments;
// - the preview cuts' CPU, the cuts made and the attempts (every attempt
//   without the identical-cut skip would be a cut: the figure "cuts_no_skip"
//   is attempts x the measured CPU of one cut);
// - the station process's own CPU (the recorder thread and its helpers),
//   and its ratio to the capture child (aim: at most 0.05).
// Counters are CPU seconds over the run; one iteration per case.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "camera/video_source.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/temp_dir.hpp"
#include "support/proc_cpu.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::proc_cpu;
using bench::rusage_secs;

std::chrono::seconds run_length() {
    return bench::run_seconds("PLENWARTH_BENCH_RECORDER_SECS", 120s);
}

// A port that keeps only what the bench reads.
class BenchPort final : public RecorderPort {
public:
    void set_segments_dir(const fs::path&) override {}
    void set_status(RecorderState, const std::string&) override {}
    void set_honesty(HonestyVerdict) override {}
    void set_camera_access(CameraAccess) override {}
    void set_capture_pid(std::optional<std::uint32_t> pid) override {
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }
    std::optional<std::uint32_t> capture_pid() override {
        std::lock_guard lock(mutex_);
        return pid_;
    }
    void note_snapshot_ok(UtcTime) override { ++attempts_ok; }
    void set_preview_error(const std::string&) override { ++attempts_failed; }
    void block_recorder(const std::string&) override {}
    std::vector<DiscoveredDevice> discovered_devices() override { return {}; }
    std::vector<VideoMode> cached_video_modes(const std::string&) override { return {}; }
    std::optional<LiveRequest> live_fork(const std::string&) override { return std::nullopt; }
    std::vector<SegmentFile> refresh_status_from_disk(const fs::path& folder,
                                                      const DeziZidadoSection& section) override {
        return live_segments(scan_segments(folder), system_clock()->now(), section.segment_seconds);
    }
    std::atomic<int> attempts_ok{0};
    std::atomic<int> attempts_failed{0};

private:
    std::mutex mutex_;
    std::optional<std::uint32_t> pid_;
};

DeziZidadoSection camera_section(const test::RtspLavfi& camera, const fs::path& dir, bool tap) {
    DeziZidadoSection s;
    s.source_type = "rtsp";
    s.device = camera.address("/hd");
    s.segments_dir = dir.string();
    s.live_enabled = tap;
    if (tap) s.camera_id = "bench-cam";
    return s;
}

void BM_RecorderCapture(benchmark::State& state) {
    const bool tap = state.range(0) != 0;
    test::RtspLavfi camera;
    if (!camera.ready()) {
        state.SkipWithError("the RTSP stand-in did not start");
        return;
    }
    for (auto _ : state) {
        test::TempDir dir;
        auto port = std::make_shared<BenchPort>();
        const double self0 = rusage_secs(RUSAGE_SELF);
        const double kids0 = rusage_secs(RUSAGE_CHILDREN);
        auto task =
            start_recorder_on(camera_section(camera, dir.path() / "cam", tap), std::nullopt, port);
        const auto end = std::chrono::steady_clock::now() + run_length();
        // Cuts made: each one renames a new picture into place.
        int cuts = 0;
        std::optional<fs::file_time_type> last_pic;
        double capture = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(250ms);
            std::error_code ec;
            auto t = fs::last_write_time(dir.path() / "cam" / "snapshot.jpg", ec);
            if (!ec && (!last_pic || t != *last_pic)) {
                ++cuts;
                last_pic = t;
            }
            if (auto pid = port->capture_pid()) capture = proc_cpu(static_cast<pid_t>(*pid));
        }
        const double cut_cpu = rusage_secs(RUSAGE_CHILDREN) - kids0;
        const double self = rusage_secs(RUSAGE_SELF) - self0;
        task.request_stop();
        task.wait_finished(*system_clock(), 15s);
        const int attempts = port->attempts_ok + port->attempts_failed;
        state.counters["capture_cpu_s"] = capture;
        state.counters["station_cpu_s"] = self;
        state.counters["station_over_capture"] = capture > 0 ? self / capture : 0;
        state.counters["cut_cpu_s"] = cut_cpu;
        state.counters["cuts"] = cuts;
        state.counters["cut_attempts"] = attempts;
        state.counters["cut_cpu_no_skip_s"] = cuts > 0 ? cut_cpu / cuts * attempts : 0;
        state.counters["segments"] = static_cast<double>(scan_segments(dir.path() / "cam").size());
    }
}
BENCHMARK(BM_RecorderCapture)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("tap")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same input copied into segments without re-encoding.
void BM_CopyCapture(benchmark::State& state) {
    test::RtspLavfi camera;
    const auto tool = resolve_ffmpeg_program_verified();
    if (!camera.ready() || !tool) {
        state.SkipWithError("no RTSP stand-in or no video tool");
        return;
    }
    for (auto _ : state) {
        test::TempDir dir;
        const auto section = camera_section(camera, dir.path(), false);
        auto input = source_by_type("rtsp")->ffmpeg_input_args(
            source_ctx(section, std::nullopt, std::nullopt));
        std::vector<std::string> argv{tool->string(), "-hide_banner", "-loglevel", "warning", "-y"};
        argv.insert(argv.end(), input->begin(), input->end());
        for (const char* a : {"-map", "0:v", "-c:v", "copy", "-f", "segment", "-segment_time", "60",
                              "-segment_format", "mp4", "-reset_timestamps", "1", "-strftime", "1"})
            argv.emplace_back(a);
        argv.push_back(segment_output_pattern(dir.path()));
        auto child = Child::spawn({.argv = argv});
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        const auto end = std::chrono::steady_clock::now() + run_length();
        double cpu = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(250ms);
            cpu = proc_cpu(child->pid());
        }
        child->signal_group(SIGINT);
        if (!child->wait_for(2s)) child->kill_and_wait();
        state.counters["capture_cpu_s"] = cpu;
    }
}
BENCHMARK(BM_CopyCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plenwarth
