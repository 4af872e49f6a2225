// What holding many relay sessions at once costs the station. For N = 1, 4
// and 16 packing cameras, each camera's fork is a cheap publisher
// (`ffmpeg -re -stream_loop -1 -i <clip> -c copy`) of one 640x360 at 15 fps
// clip, encoded once with the recorder's fork output arguments, into the
// media-server stand-in that the station itself starts. One claim round of
// the station's live loop (`sync_live_sessions` on the fake cloud) hands out
// N sessions; each becomes a supervised push to the WHIP relay stand-in.
// They are held for PLENWARTH_BENCH_LIVE_HOLD_SECS (default 120) while the
// loop's rounds run at its own pace (the claim poll period), and the run
// reports, per N:
// - `station_cpu_s`: CPU of the station (this process without the fake
//   cloud's thread; the relay runs in a child process of its own), its
//   `threads`, `fds` and `rss_kib` at the end of the hold, and what the
//   sessions added (`threads_added`, `fds_added`, `rss_added_kib`);
// - `push_cpu_s`: CPU of the push tools (`push_exits`: their restarts, 0 in
//   a sound run), and `station_over_push`;
// - `relay_fps_min`, `relay_fps_mean`: frames the relay counted per session
//   per second, beside the source's 15;
// - `due_round_ms_max`, `due_round_ms_mean`, `due_rounds`: the length of the
//   loop's rounds in which every session's health check was due, and
//   `claim_round_ms`, the round that started them.
// After each N a few lines print the figures beside their aims (at N = 16:
// station CPU at most 0.03x the pushes', station CPU per session at most
// 1.5x that at N = 1, at most one added thread and three fds per session,
// relay at least 0.95x the source rate per session).
//
// The media server's ports are fixed (9997, 8554), so the program runs in
// network and process-id namespaces of its own: started plainly, it starts
// itself again through tests/support/netns/run_in_netns.sh and
// tests/netns/live_relay/own_pids.sh (only loopback inside), and skips with
// the reason where they cannot be made.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "config/config.hpp"
#include "config/live_debug.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"
#include "support/live/whip_relay.hpp"
#include "support/proc_cpu.hpp"
#include "support/proc_rss.hpp"
#include "support/relay_namespaces.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
namespace gw = live_gateway;
namespace lr = cloud::live_relay;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kSourceFps = 15;
constexpr const char* kKey = "anon-key";
constexpr const char* kRow = "row-1";
constexpr const char* kToken = "relay-token";

std::chrono::seconds hold_length() {
    return bench::run_seconds("PLENWARTH_BENCH_LIVE_HOLD_SECS", 120s);
}

// What main sets up before any thread: the clip and the relay's address.
struct Setup {
    fs::path clip;
    std::string relay_base;  // empty: the relay did not start
    std::string why_not;     // why the benchmark cannot run, when it cannot
};
Setup* g_setup = nullptr;

std::string camera_id(std::size_t i) {
    return fmt::format("0f0e0d0c-0b0a-4909-8807-0605040a{:04x}", i);
}
std::string session_id(std::size_t n, std::size_t i) {
    return fmt::format("5e551014-0000-4000-8000-{:04x}{:08x}", n, i);
}

// What this process's descriptors point at, by number.
std::map<int, std::string> own_fds() {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        auto target = fs::read_symlink(e.path(), lec).string();
        // The listing's own descriptor.
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        out[std::stoi(e.path().filename().string())] = std::move(target);
    }
    return out;
}
// CPU seconds one of this process's threads has run (the scheduler's
// nanosecond count; 0 when gone).
double thread_cpu(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// The relay's frame counts by session ("GET /stats"); empty when unread.
std::map<std::string, std::uint64_t> relay_units(const HttpClient& http) {
    std::map<std::string, std::uint64_t> out;
    HttpRequest req;
    req.url = g_setup->relay_base + "/stats";
    req.timeout = 10s;
    const auto resp = http.send(req);
    if (!resp || !resp->ok()) return out;
    const auto body = json::parse(resp->body, nullptr, false);
    if (!body.is_object() || !body.contains("sessions") || !body["sessions"].is_object())
        return out;
    for (const auto& [id, s] : body["sessions"].items())
        if (s.is_object() && s.contains("units") && s["units"].is_number_unsigned())
            out[id] = s["units"].get<std::uint64_t>();
    return out;
}

struct Sample {
    double process = 0;  // this process
    double cloud = 0;    // the fake cloud's threads
    double push = 0;     // the push tools
    std::map<std::string, std::uint64_t> units;
    Clock::time_point at;
};

// Station CPU per session at N = 1, for the ratio at larger N.
std::optional<double> g_per_session_n1;

void print_aim(const char* what, double value, const char* aim, bool met) {
    std::printf("    %-44s %10.4f   aim %-10s %s\n", what, value, aim, met ? "met" : "MISSED");
}

void BM_LiveSessions(benchmark::State& state) {
    if (!g_setup->why_not.empty()) {
        state.SkipWithError(g_setup->why_not.c_str());
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        gw::reset_gateway_for_tests();
        gw::ensure_clear_failure();
        lr::reset_live_skip_for_tests();
        live_report::reset_for_tests();
        test::TempDir home;
        test::ScopedEnv home_env{"HOME", home.path().string()};
        test::ScopedEnv server_env{"PLENWARTH_MEDIAMTX_PATH",
                                   test::relay::mediamtx_program().string()};
        test::ScopedEnv tool{"TREVOLAN_FFMPEG_STREAM",
                             test::relay::ffmpeg_stream_program().string()};
        test::ScopedEnv ca{"TREVOLAN_FFMPEG_CA_FILE", test::FakeCloud::ca_file().string()};
        // The self-check's outcome as the station keeps it: this push tool.
        if (gw::stream_ffmpeg_check_begin())
            gw::stream_ffmpeg_check_finish(test::relay::ffmpeg_stream_program().string(), 0);

        const auto before_cloud = bench::own_threads();
        test::FakeCloud cloud;
        std::vector<pid_t> cloud_threads;
        for (pid_t t : bench::own_threads())
            if (!before_cloud.contains(t)) cloud_threads.push_back(t);
        cloud.set_credentials({.key = kKey});
        test::FakeLiveSessions live{cloud};
        live.set_platform_config("vision_live.relay_url", g_setup->relay_base);
        live.set_platform_config("dezizidado.live_enabled", true);

        HubConfig config;
        config.cloud.supabase_url = cloud.base_url();
        config.cloud.supabase_anon_key = kKey;
        config.cloud.organization_id = "org-1";
        config.cloud.hub_row_id = kRow;
        config.cloud.api_base = cloud.base_url();
        std::vector<CameraRuntimeStatus> statuses;
        for (std::size_t i = 0; i < n; ++i) {
            LocalCameraEntry cam;
            cam.local_key = "cloud:" + camera_id(i);
            cam.camera_id = camera_id(i);
            config.dezizidado.cameras.push_back(cam);
            CameraRuntimeStatus s;
            s.local_key = cam.local_key;
            s.camera_id = camera_id(i);
            s.state = "recording";
            statuses.push_back(std::move(s));
        }
        auto station = HubState::with_base_dir(config, home.path());
        station->dezizidado_handle->set_camera_statuses(std::move(statuses));
        cloud::CloudCfg snap;
        snap.supabase_url = cloud.base_url();
        snap.anon_key = kKey;
        snap.organization_id = "org-1";
        snap.hub_row_id = kRow;
        lr::LiveRoundMemory memory;

        // A first round with nothing to claim starts the media server and
        // arms the forks; then the cameras publish.
        lr::sync_live_sessions(station, snap, memory);
        if (!gw::mediamtx_api_healthy() ||
            !test::wait_for_text(gw::mediamtx_log_path(), "[RTSP] listener opened", 20s)) {
            state.SkipWithError("the station's media server did not start");
            return;
        }
        std::vector<Child> publishers;
        const auto bound = std::to_string((hold_length() + 300s).count());
        for (std::size_t i = 0; i < n; ++i) {
            auto child =
                Child::spawn({.argv = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error",
                                       "-re", "-stream_loop", "-1", "-i", g_setup->clip.string(),
                                       "-t", bound, "-c", "copy", "-f", "rtsp", "-rtsp_transport",
                                       "tcp", gw::camera_fork_rtsp_url(camera_id(i))}});
            if (!child) {
                state.SkipWithError(child.error().c_str());
                return;
            }
            publishers.push_back(std::move(*child));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!test::wait_for_text(
                    gw::mediamtx_log_path(),
                    test::relay::publishing_line(gw::camera_fork_path_name(camera_id(i))), 30s)) {
                state.SkipWithError("a camera did not publish");
                return;
            }

        // The claim round. The relay's counts are read on a connection kept
        // from before, so it is not counted as the station's.
        const HttpClient http;
        (void)relay_units(http);
        const auto threads_before = bench::own_threads().size();
        const auto fds_before = own_fds();
        const long rss_before = bench::vm_rss_kib(::getpid());
        std::vector<json> rows;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back(session_id(n, i));
            rows.push_back({{"id", ids.back()},
                            {"status", "starting"},
                            {"camera_source", "pack"},
                            {"camera_id", camera_id(i)},
                            {"hub_token", kToken}});
        }
        live.put_sessions(rows);
        const auto claim_start = Clock::now();
        lr::sync_live_sessions(station, snap, memory);
        const double claim_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - claim_start).count();

        const auto flowing_by = Clock::now() + 60s;
        for (bool all = false; !all && Clock::now() < flowing_by;) {
            const auto units = relay_units(http);
            all = std::ranges::all_of(ids, [&](const std::string& id) {
                const auto it = units.find(id);
                return it != units.end() && it->second >= 30;
            });
            if (!all) std::this_thread::sleep_for(250ms);
        }
        // The station's CPU is read inside the window's ends, so the
        // sampling's own work (a /proc scan, a request to the relay) stays out.
        auto sample = [&](bool station_last) {
            Sample s;
            if (!station_last) s.process = bench::rusage_secs(RUSAGE_SELF);
            for (pid_t p : bench::children_named("ffmpeg-stream")) s.push += bench::proc_cpu(p);
            s.units = relay_units(http);
            s.at = Clock::now();
            for (pid_t t : cloud_threads) s.cloud += thread_cpu(t);
            if (station_last) s.process = bench::rusage_secs(RUSAGE_SELF);
            return s;
        };
        const Sample first = sample(true);
        const auto missing = std::ranges::count_if(ids, [&](const std::string& id) {
            const auto it = first.units.find(id);
            return it == first.units.end() || it->second < 30;
        });

        // The hold: the loop's rounds at its own pace; the rounds in which
        // every session's health check is due are timed.
        std::vector<double> due_rounds;
        const auto end = first.at + hold_length();
        for (std::uint64_t round = 0; Clock::now() < end && round < 100000; ++round) {
            const auto pause = cloud::claim_sleep_duration(live_debug_params(), false, kRow, round);
            std::this_thread::sleep_until(std::min(end, Clock::now() + pause));
            if (Clock::now() >= end) break;
            const auto now = gw::gateway_now();
            const bool all_due = std::ranges::all_of(ids, [&](const std::string& id) {
                return gw::stream_health_due_current(gw::tracker_started_at(id),
                                                     gw::stream_health_probe(id), now);
            });
            const auto t0 = Clock::now();
            lr::sync_live_sessions(station, snap, memory);
            if (all_due)
                due_rounds.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const Sample last = sample(false);
        const auto threads = bench::own_threads().size();
        const auto fds_after = own_fds();
        const auto fds = fds_after.size();
        const long rss = bench::vm_rss_kib(::getpid());
        double exits = 0;
        for (const auto& id : ids)
            if (const auto s = gw::relay_push_status(id)) exits += static_cast<double>(s->exits);
        const auto still_active = std::ranges::count_if(
            ids, [](const std::string& id) { return gw::tracker_is_active(id); });

        for (const auto& id : ids) gw::tracker_note_stopped(id);
        gw::relay_push_prune({});
        gw::relay_push_wait_supervisors_ended(20s);
        for (auto& p : publishers) p.kill_and_wait();
        gw::reset_gateway_for_tests();

        const double secs = std::chrono::duration<double>(last.at - first.at).count();
        const double station_cpu = (last.process - first.process) - (last.cloud - first.cloud);
        const double push = last.push - first.push;
        double fps_min = 0, fps_sum = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto a = first.units.contains(ids[i]) ? first.units.at(ids[i]) : 0;
            const auto b = last.units.contains(ids[i]) ? last.units.at(ids[i]) : 0;
            const double fps = secs > 0 ? static_cast<double>(b - std::min(a, b)) / secs : 0;
            fps_min = i == 0 ? fps : std::min(fps_min, fps);
            fps_sum += fps;
        }
        const double fps_mean = ids.empty() ? 0 : fps_sum / static_cast<double>(ids.size());
        double due_max = 0, due_sum = 0;
        for (double ms : due_rounds) {
            due_max = std::max(due_max, ms);
            due_sum += ms;
        }
        const double per_session = station_cpu / static_cast<double>(n);
        if (n == 1) g_per_session_n1 = per_session;
        const double threads_added = static_cast<double>(threads) - threads_before;
        const double fds_added = static_cast<double>(fds) - static_cast<double>(fds_before.size());
        // What the sessions hold open, by kind, for the record.
        std::map<std::string, int> kinds;
        for (const auto& [fd, target] : fds_after)
            if (!fds_before.contains(fd) || fds_before.at(fd) != target)
                ++kinds[target.substr(0, target.find(':'))];

        state.counters["sessions"] = static_cast<double>(n);
        state.counters["sessions_not_flowing"] = static_cast<double>(missing);
        state.counters["sessions_active_at_end"] = static_cast<double>(still_active);
        state.counters["hold_s"] = secs;
        state.counters["station_cpu_s"] = station_cpu;
        state.counters["push_cpu_s"] = push;
        state.counters["push_exits"] = exits;
        state.counters["station_over_push"] = push > 0 ? station_cpu / push : 0;
        state.counters["threads"] = static_cast<double>(threads);
        state.counters["threads_added"] = threads_added;
        state.counters["fds"] = static_cast<double>(fds);
        state.counters["fds_added"] = fds_added;
        state.counters["rss_kib"] = static_cast<double>(rss);
        state.counters["rss_added_kib"] = static_cast<double>(rss - rss_before);
        state.counters["relay_fps_min"] = fps_min;
        state.counters["relay_fps_mean"] = fps_mean;
        state.counters["claim_round_ms"] = claim_ms;
        state.counters["due_rounds"] = static_cast<double>(due_rounds.size());
        state.counters["due_round_ms_max"] = due_max;
        state.counters["due_round_ms_mean"] =
            due_rounds.empty() ? 0 : due_sum / static_cast<double>(due_rounds.size());

        const double nd = static_cast<double>(n);
        std::printf("  N=%zu, held %.0f s; descriptors added:", n, secs);
        for (const auto& [kind, count] : kinds) std::printf(" %s x%d", kind.c_str(), count);
        std::printf("\n");
        print_aim("station CPU / push CPU", push > 0 ? station_cpu / push : 0, "<= 0.03",
                  push > 0 && station_cpu / push <= 0.03);
        if (g_per_session_n1 && *g_per_session_n1 > 0)
            print_aim("station CPU per session / that at N=1", per_session / *g_per_session_n1,
                      "<= 1.5", per_session / *g_per_session_n1 <= 1.5);
        print_aim("threads added per session", threads_added / nd, "<= 1", threads_added <= nd);
        print_aim("fds added per session", fds_added / nd, "<= 3", fds_added <= 3 * nd);
        print_aim("relay fps per session (min) / source", fps_min / kSourceFps, ">= 0.95",
                  fps_min >= 0.95 * kSourceFps);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_LiveSessions)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The relay stand-in, in a child process that ends when `hold` reaches end
// of file. Writes its port (0: none) to `port_fd`.
[[noreturn]] void serve_relay(int port_fd, int hold) {
    {
        test::WhipRelay relay({kToken, test::WhipRelay::Mode::Accept});
        const unsigned short port = relay.port();
        if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
        char c;
        while (::read(hold, &c, 1) > 0) {
        }
    }
    std::_Exit(0);
}

// The clip every camera loops: 20 s of test pattern at 640x360 and 15 fps,
// encoded with the fork output's own arguments.
std::optional<std::string> make_clip(const fs::path& clip) {
    std::vector<std::string> argv = {"ffmpeg",
                                     "-hide_banner",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=640x360:rate=15",
                                     "-t",
                                     "20"};
    // The fork's arguments up to its output ("-f rtsp -rtsp_transport tcp <url>").
    auto fork = gw::append_live_fork_args({}, "unused");
    fork.resize(fork.size() - 5);
    argv.insert(argv.end(), fork.begin(), fork.end());
    argv.insert(argv.end(), {"-f", "matroska", "-y", clip.string()});
    auto child = Child::spawn({.argv = argv});
    if (!child) return child.error();
    const auto status = child->wait_for(120s);
    if (!status || !status->success()) {
        if (!status) child->kill_and_wait();
        return std::string("the clip could not be made");
    }
    return std::nullopt;
}

}  // namespace
}  // namespace plenwarth

int main(int argc, char** argv) {
    using namespace plenwarth;
    bench::enter_relay_namespaces(argc, argv);
    Setup setup;
    g_setup = &setup;
    // The test CA is made once per process: the relay child must serve the
    // certificate this process trusts.
    const std::string ca = test::FakeCloud::ca_file().string();
    int port_pipe[2] = {-1, -1}, hold_pipe[2] = {-1, -1};
    pid_t relay_child = -1;
    if (auto why = test::relay::unavailable_reason()) {
        setup.why_not = "no private namespaces: " + *why;
    } else if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) {
        setup.why_not = "no pipes";
    } else if ((relay_child = ::fork()) == 0) {
        // Before any thread of this process: the relay's peers run apart,
        // so their CPU is never counted as the station's.
        ::close(port_pipe[0]);
        ::close(hold_pipe[1]);
        serve_relay(port_pipe[1], hold_pipe[0]);
    } else if (relay_child < 0) {
        setup.why_not = "the relay could not be started";
    } else {
        ::close(port_pipe[1]);
        ::close(hold_pipe[0]);
        unsigned short port = 0;
        if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0)
            setup.why_not = "the relay did not start";
        else
            setup.relay_base = "https://127.0.0.1:" + std::to_string(port);
        ::close(port_pipe[0]);
    }
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    std::optional<test::TempDir> dir;
    if (setup.why_not.empty()) {
        dir.emplace();
        setup.clip = dir->path() / "clip.mkv";
        if (auto failed = make_clip(setup.clip)) setup.why_not = *failed;
    }
    std::printf("hold: %lld s per N\n", static_cast<long long>(hold_length().count()));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (relay_child > 0) {
        ::close(hold_pipe[1]);
        ::waitpid(relay_child, nullptr, 0);
    }
    return 0;
}
