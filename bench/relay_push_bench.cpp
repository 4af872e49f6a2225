// What one relay push costs. A 1280x720 at 30 fps test-pattern camera
// publishes into the media-server stand-in with the recorder's fork output
// arguments; the station's own supervised push (`relay_push_start`) carries
// the fork to the WHIP relay stand-in, and in the same run a plain
// `ffmpeg -rtsp_transport tcp -i <fork> -c copy -f null -` reads the same fork.
// Over PLENWARTH_BENCH_RELAY_SECS (default 60), after the relay has its first
// frames, the run reports CPU seconds of
// - the push tool (`push_cpu_s`) and the copy reader (`copy_cpu_s`), and
//   `push_over_copy` (aim: at most 4);
// - the media server (`mediamtx_cpu_s`);
// - the station: the push's supervisor thread (`station_cpu_s`), and
//   `station_over_push` (aim: at most 0.02);
// and the frames the relay counted per second (`relay_fps`), beside the
// source's 30 (`relay_over_source`, aim: at least 0.95). `push_exits` counts
// restarts of the tool during the run (0 in a sound run).
//
// The media server's ports are fixed (9997, 8554), so the program runs in
// network and process-id namespaces of its own: started plainly, it starts
// itself again through tests/support/netns/run_in_netns.sh and
// tests/netns/live_relay/own_pids.sh (only loopback inside), and skips with
// the reason where they cannot be made.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"
#include "support/proc_cpu.hpp"
#include "support/relay_namespaces.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
namespace gw = live_gateway;
using namespace std::chrono_literals;
using bench::proc_cpu;

constexpr double kSourceFps = 30;

std::chrono::seconds run_length() { return bench::run_seconds("PLENWARTH_BENCH_RELAY_SECS", 60s); }

// User + system CPU seconds of one of this process's threads (0 when gone).
double thread_cpu(pid_t tid) {
    return bench::stat_file_cpu("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// The running child of this process whose command name is `comm`.
std::optional<pid_t> child_named(std::string_view comm) {
    const auto found = bench::children_named(comm);
    if (found.empty()) return std::nullopt;
    return found.front();
}

struct Sample {
    double push = 0;
    double copy = 0;
    double server = 0;
    double station = 0;
    std::uint64_t units = 0;
    std::chrono::steady_clock::time_point at;
};

void BM_RelayPush(benchmark::State& state) {
    if (auto why = test::relay::unavailable_reason()) {
        state.SkipWithError(("no private namespaces: " + *why).c_str());
        return;
    }
    const std::string camera(test::relay::kCameraId);
    const std::string session(test::relay::kSessionId);
    for (auto _ : state) {
        gw::reset_gateway_for_tests();
        test::TempDir dir;
        test::relay::ServerWithCamera rig(dir.path(), gw::camera_fork_path_name(camera));
        if (!rig.publishing) {
            state.SkipWithError("the media server did not take the camera");
            return;
        }
        test::WhipRelay relay;
        test::ScopedEnv tool{"TREVOLAN_FFMPEG_STREAM",
                             test::relay::ffmpeg_stream_program().string()};
        test::ScopedEnv ca{"TREVOLAN_FFMPEG_CA_FILE", test::FakeCloud::ca_file().string()};
        // The self-check's outcome as the station keeps it: this push tool.
        if (gw::stream_ffmpeg_check_begin())
            gw::stream_ffmpeg_check_finish(test::relay::ffmpeg_stream_program().string(), 0);
        gw::tracker_note_started(session);

        // The supervisor is the one thread the start adds.
        const auto before = bench::own_threads();
        if (auto started = gw::relay_push_start(session, camera, relay.base_url(), relay.token());
            !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        std::vector<pid_t> station_threads;
        for (pid_t t : bench::own_threads())
            if (!before.contains(t)) station_threads.push_back(t);

        auto copy = Child::spawn(
            {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                      "-i", gw::camera_fork_rtsp_url(camera), "-c", "copy", "-f", "null", "-"}});
        if (!copy) {
            state.SkipWithError(copy.error().c_str());
            return;
        }
        if (relay.wait_units(session, 30, 30s) < 30) {
            state.SkipWithError("the relay got no frames within 30 s");
            copy->kill_and_wait();
            return;
        }
        const auto push_pid = child_named("ffmpeg-stream");
        auto sample = [&] {
            Sample s;
            s.push = push_pid ? proc_cpu(*push_pid) : 0;
            s.copy = proc_cpu(copy->pid());
            s.server = proc_cpu(rig.server.pid());
            for (pid_t t : station_threads) s.station += thread_cpu(t);
            s.units = relay.units(session);
            s.at = std::chrono::steady_clock::now();
            return s;
        };
        const Sample first = sample();
        const auto end = first.at + run_length();
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(250ms);
        const Sample last = sample();
        const auto status = gw::relay_push_status(session);

        gw::tracker_note_stopped(session);
        gw::relay_push_stop(session);
        gw::relay_push_wait_supervisors_ended(20s);
        copy->kill_and_wait();

        const double secs = std::chrono::duration<double>(last.at - first.at).count();
        const double push = last.push - first.push;
        const double copy_cpu = last.copy - first.copy;
        const double station = last.station - first.station;
        const double fps = secs > 0 ? static_cast<double>(last.units - first.units) / secs : 0;
        state.counters["push_cpu_s"] = push;
        state.counters["copy_cpu_s"] = copy_cpu;
        state.counters["push_over_copy"] = copy_cpu > 0 ? push / copy_cpu : 0;
        state.counters["mediamtx_cpu_s"] = last.server - first.server;
        state.counters["station_cpu_s"] = station;
        state.counters["station_over_push"] = push > 0 ? station / push : 0;
        state.counters["relay_fps"] = fps;
        state.counters["relay_over_source"] = fps / kSourceFps;
        state.counters["push_exits"] = status ? static_cast<double>(status->exits) : -1;
        state.counters["station_threads"] = static_cast<double>(station_threads.size());
        state.counters["secs"] = secs;
    }
}
BENCHMARK(BM_RelayPush)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plenwarth

int main(int argc, char** argv) {
    plenwarth::bench::enter_relay_namespaces(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
