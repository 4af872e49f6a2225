// What ring recording costs the station: four vision cameras on one loopback
// RTSP camera ("/ch1" of tests/support/rtsp_lavfi.py), 2 s segments in 10 s
// rings, for PLENWARTH_BENCH_INGEST_SECS (default 120). The run reports
// - the station process's own CPU (the ingest tasks, their supervision and
//   the ring pruning) beside its capture tools' CPU (aim: at most 0.02);
// - the same four tool command lines (build_ingest_args) run bare, without
//   the station, for the same time, and the tools' CPU beside it (aim: at
//   most 1.05: supervision adds no work to the tool).
// Counters are CPU seconds over the run; one iteration per case.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "camera/video_source.hpp"
#include "support/proc_cpu.hpp"
#include "support/rtsp_lavfi.hpp"
#include "support/temp_dir.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/args.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bench::rusage_secs;

constexpr int kCameras = 4;
constexpr std::int64_t kRingSeconds = 10;
constexpr std::uint32_t kSegmentSeconds = 2;

std::chrono::seconds run_length() {
    return bench::run_seconds("PLENWARTH_BENCH_INGEST_SECS", 120s);
}

std::vector<VisionCameraRow> rows(const test::RtspLavfi& camera) {
    std::vector<VisionCameraRow> out;
    for (int i = 0; i < kCameras; ++i) {
        VisionCameraRow row;
        row.id = "bench-" + std::to_string(i);
        row.adapter_code = "generic_rtsp";
        row.source_ref = camera.address("/ch1");
        out.push_back(row);
    }
    return out;
}

void BM_IngestStation(benchmark::State& state) {
    test::RtspLavfi camera;
    // The tool's check (its version and filters) runs once per process: not here.
    if (!camera.ready() || !resolve_ffmpeg_program_verified()) {
        state.SkipWithError("no RTSP stand-in or no video tool");
        return;
    }
    for (auto _ : state) {
        test::TempDir dir;
        // The tools are reaped when the runtime shuts down; the stand-in
        // camera (also a child) lives on until the end of this scope.
        const double self0 = rusage_secs(RUSAGE_SELF);
        const double kids0 = rusage_secs(RUSAGE_CHILDREN);
        auto rt = VisionRuntime::create({dir.path() / "vision-ring", kRingSeconds, kSegmentSeconds},
                                        true, false);
        rt->set_rows(rows(camera));
        std::this_thread::sleep_for(run_length());
        int running = 0;
        for (const auto& row : rows(camera))
            if (auto st = rt->status(row.id); st && st->state == IngestState::Running) ++running;
        rt->shutdown_for_tests();
        const double self = rusage_secs(RUSAGE_SELF) - self0;
        const double tools = rusage_secs(RUSAGE_CHILDREN) - kids0;
        state.counters["station_cpu_s"] = self;
        state.counters["tools_cpu_s"] = tools;
        state.counters["station_over_tools"] = tools > 0 ? self / tools : 0;
        state.counters["cameras_running"] = running;
    }
}
BENCHMARK(BM_IngestStation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same four command lines run bare for the same time.
void BM_IngestBare(benchmark::State& state) {
    test::RtspLavfi camera;
    const auto tool = resolve_ffmpeg_program_verified();
    if (!camera.ready() || !tool) {
        state.SkipWithError("no RTSP stand-in or no video tool");
        return;
    }
    for (auto _ : state) {
        test::TempDir dir;
        auto rt = VisionRuntime::create({dir.path() / "unused", kRingSeconds, kSegmentSeconds},
                                        false, false);
        const double kids0 = rusage_secs(RUSAGE_CHILDREN);
        std::vector<Child> children;
        for (const auto& row : rows(camera)) {
            const auto adapter = rt->adapter_for(row.adapter_code, false);
            const auto ring = dir.path() / row.id;
            fs::create_directories(ring);
            auto args = adapter ? build_ingest_args(*adapter, row.to_spec(std::nullopt), ring,
                                                    kSegmentSeconds)
                                : Result<std::vector<std::string>>(fail("no adapter"));
            if (!args) {
                state.SkipWithError(args.error().c_str());
                return;
            }
            std::vector<std::string> argv{tool->string()};
            argv.insert(argv.end(), args->begin(), args->end());
            auto child = Child::spawn({.argv = argv});
            if (!child) {
                state.SkipWithError(child.error().c_str());
                return;
            }
            children.push_back(std::move(*child));
        }
        std::this_thread::sleep_for(run_length());
        for (auto& child : children) {
            child.signal_group(SIGINT);
            if (!child.wait_for(2s)) child.kill_and_wait();
        }
        rt->shutdown_for_tests();
        state.counters["tools_cpu_s"] = rusage_secs(RUSAGE_CHILDREN) - kids0;
    }
}
BENCHMARK(BM_IngestBare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plenwarth
