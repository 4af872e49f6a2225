// What ring recording costs the station: four vision cameras on one loopback
// RTSP camera ("/ch1" of tests/support/video/rtsp_lavfi.py), 2 s segments in 10 s
// rings, for PLENWARTH_BENCH_INGEST_SECS (default 120). The run reports
// - the station process's own CPU (the ingest tasks, their supervision and
//   the ring pruning) beside its capture tools' CPU (aim: at most 0.02);
// - the same four tool command lines (build_ingest_args) run bare, without
//   the station, for the same time, and the tools' CPU beside it (aim: at
//   most 1.05: supervision adds no work to the tool).
// Counters are CPU seconds over the run; one iteration per case.
//
// The still-frame upload beside plain HTTP: one flush of 50 queued frames
// (the sign request, 50 PUTs, the report) against the fake cloud over HTTPS,
// beside the same 52 requests, of the same sizes, sent by a bare client
// (aim: at most 1.3 in time and in CPU of the sending thread).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "camera/video_source.hpp"
#include "cloud/machine_api.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_frames.hpp"
#include "support/core/temp_dir.hpp"
#include "support/proc_cpu.hpp"
#include "support/video/rtsp_lavfi.hpp"
#include "vision/framepipe/capture.hpp"
#include "vision/framepipe/loop.hpp"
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

// ---- one flush of the still-frame queue -------------------------------------

constexpr std::size_t kFlushFrames = 50;
constexpr std::size_t kFrameBytes = 60 << 10;  // a 720p still at the capture quality
constexpr int kFlushRounds = 10;

double thread_cpu_secs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Spent {
    double wall = 0;
    double cpu = 0;
};

template <class F>
void add_spent(Spent& into, F&& work) {
    const double cpu0 = thread_cpu_secs();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    into.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    into.cpu += thread_cpu_secs() - cpu0;
}

void BM_FrameFlush(benchmark::State& state) {
    test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud;
    test::FakeFrames frames(cloud, {.key = "anon-key", .hub_row_id = "hub-1"});
    CloudSection section;
    section.supabase_url = cloud.base_url();
    section.supabase_anon_key = "anon-key";
    section.hub_row_id = "hub-1";
    section.api_base = cloud.base_url();
    const auto api = cloud::MachineApi::from_cloud(section, std::nullopt);
    if (!api) {
        state.SkipWithError("no machine client");
        return;
    }
    std::mt19937 rng(7);
    std::string jpeg(kFrameBytes, '\0');
    for (auto& c : jpeg) c = static_cast<char>(rng());
    const ManualClock clock(UtcTime{std::chrono::seconds{1'790'000'000}});
    nlohmann::json sign_items = nlohmann::json::array();
    for (std::size_t i = 0; i < kFlushFrames; ++i)
        sign_items.push_back({{"origin", "pack"}, {"cameraId", fmt::format("c{:02}", i)}});
    const HttpHeaders identity{{"Authorization", "Bearer anon-key"}, {"x-hub-id", "hub-1"}};

    for (auto _ : state) {
        Spent station, bare;
        std::size_t failed = 0;
        for (int round = 0; round < kFlushRounds; ++round) {
            Guarded<LatestFrameQueue> queue;
            queue.with([&](LatestFrameQueue& q) {
                for (std::size_t i = 0; i < kFlushFrames; ++i)
                    q.offer({"pack", fmt::format("c{:02}", i), jpeg,
                             clock.now() + std::chrono::seconds(round * 100 + int(i))});
            });
            FrameStatusBook book;
            add_spent(station, [&] {
                if (flush_queue(*api, queue, book, clock) != FlushOutcome::Signed) ++failed;
            });
            failed += queue.with([](LatestFrameQueue& q) { return q.size(); });

            // The same requests from a bare client: sign, 50 PUTs, the report.
            const HttpClient client;
            add_spent(bare, [&] {
                auto answer = client.send(
                    json_request("POST", cloud.base_url() + std::string(kFramesSignPath),
                                 {{"items", sign_items}}, identity));
                if (!answer || !answer->ok()) {
                    ++failed;
                    return;
                }
                const auto signed_answer = nlohmann::json::parse(answer->body, nullptr, false);
                nlohmann::json report = nlohmann::json::array();
                for (const auto& item : sign_items) {
                    const auto url = signed_upload_url(signed_answer, "pack",
                                                       item["cameraId"].get<std::string>());
                    if (!url) {
                        ++failed;
                        continue;
                    }
                    HttpRequest put;
                    put.method = "PUT";
                    put.url = *url;
                    put.headers = {{"Content-Type", "image/jpeg"}};
                    put.body = jpeg;
                    auto sent = client.send(put);
                    if (!sent || !sent->ok()) ++failed;
                    report.push_back({{"origin", "pack"},
                                      {"cameraId", item["cameraId"]},
                                      {"capturedAt", "2026-09-21T14:13:21+00:00"},
                                      {"delayed", false},
                                      {"bytes", jpeg.size()}});
                }
                auto sent = client.send(
                    json_request("POST", cloud.base_url() + std::string(kFramesReportPath),
                                 {{"items", report}}, identity));
                if (!sent || !sent->ok()) ++failed;
            });
        }
        if (failed > 0) {
            state.SkipWithError("a request failed");
            return;
        }
        const double n = kFlushRounds;
        std::printf("\n== one flush of %zu frames of %zu KiB (mean of %d)\n", kFlushFrames,
                    kFrameBytes >> 10, kFlushRounds);
        std::printf("  %-34s %10s %10s %8s\n", "", "station", "bare", "ratio");
        std::printf("  %-34s %10.1f %10.1f %7.2fx\n", "wall ms", 1e3 * station.wall / n,
                    1e3 * bare.wall / n, station.wall / bare.wall);
        std::printf("  %-34s %10.1f %10.1f %7.2fx\n", "sending thread's CPU ms",
                    1e3 * station.cpu / n, 1e3 * bare.cpu / n, station.cpu / bare.cpu);
        state.counters["wall_ratio"] = station.wall / bare.wall;
        state.counters["cpu_ratio"] = station.cpu / bare.cpu;
    }
}
BENCHMARK(BM_FrameFlush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace plenwarth
