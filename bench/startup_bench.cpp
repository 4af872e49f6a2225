// Start-up of the station program without a display: from the spawn to the
// first accepted connection on its local API port (127.0.0.1), and its
// resident memory (VmRSS) a few seconds after the spawn. Beside it, the same
// figures of /bin/true (spawn to exit) and of a program that only listens
// (bench/support/bare_listener.cpp): the floor a start can reach here.
//
// Every run gets a fresh HOME holding a configured station (hub id, pairing
// code, token, setup done) and a free loopback port in PLENWARTH_WS_PORT.
//
//   bench_startup_bench [--station PATH] [--listener PATH] [--runs N] [--settle S]
//
// A plain program (no benchmark library): the figures are per process, not
// per loop iteration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_rss.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalStartMs = 150.0;
constexpr double kGoalRssMiB = 20.0;

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("free port");
        std::exit(1);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A HOME with a configured station: paired once (token), setup done, a
// pairing code not due for rotation.
fs::path configured_home() {
    std::string tmpl = (fs::temp_directory_path() / "plenwarth-startup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const fs::path home = tmpl;
    const fs::path data = home / "Library/Application Support/TrevolanHub";
    fs::create_directories(data);
    char now[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    std::ofstream cfg(data / "config.toml");
    cfg << "[hub]\n"
        << "hub_id = \"3f2a9c1e-0000-4000-8000-00000000beef\"\n"
        << "token_salt = \"salt\"\n"
        << "token_hash = \"" << std::string(64, 'c') << "\"\n"
        << "pairing_code = \"234567\"\n"
        << "pairing_code_rotated_at = \"" << now << "\"\n"
        << "setup_done = true\n"
        // The cloud at a closed loopback port: the start never looks up or
        // reaches the maker's default address.
        << "\n[cloud]\nsupabase_url = \"" << nowhere << "\"\napi_base = \"" << nowhere << "\"\n";
    return home;
}

struct Run {
    std::optional<double> ready_ms;  // to the first accepted connection (or the exit)
    long rss_kib = -1;
};

// One run of `exe`: spawn, wait until it accepts on its port (or, with
// `exits`, until it ends), then read its VmRSS `settle` after the spawn, and
// end it with SIGTERM.
Run run_once(const std::string& exe, bool exits, std::chrono::milliseconds settle) {
    const fs::path home = configured_home();
    const std::uint16_t port = free_loopback_port();
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                    "PLENWARTH_WS_PORT=" + std::to_string(port)};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = -1;
    const auto start = Steady::now();
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(rc));
        fs::remove_all(home);
        return run;
    }
    auto ms_since_start = [&] {
        return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    };
    bool ended = false;
    if (exits) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        run.ready_ms = ms_since_start();
        ended = true;
    } else {
        // Probes every half millisecond: at most 60 000 probes and 30 s.
        for (int i = 0; i < 60'000 && ms_since_start() < 30'000.0; ++i) {
            if (accepts(port)) {
                run.ready_ms = ms_since_start();
                break;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(500us);
        }
        if (!ended) {
            std::this_thread::sleep_until(start + settle);
            run.rss_kib = plenwarth::bench::vm_rss_kib(pid);
            ::kill(pid, SIGTERM);
            // 10 s to end (100 waits of 100 ms), else killed.
            for (int i = 0; i < 100 && !ended; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid)
                    ended = true;
                else
                    std::this_thread::sleep_for(100ms);
            }
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return run;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void report(const char* name, const std::vector<Run>& runs, bool goals) {
    std::vector<double> ready, rss;
    for (const auto& r : runs) {
        if (r.ready_ms) ready.push_back(*r.ready_ms);
        if (r.rss_kib >= 0) rss.push_back(static_cast<double>(r.rss_kib) / 1024.0);
    }
    if (ready.empty()) {
        std::printf("%-16s never ready (%zu runs)\n", name, runs.size());
        return;
    }
    const double med = percentile(ready, 0.5), p90 = percentile(ready, 0.9);
    std::printf("%-16s %3zu/%zu  %9.1f  %9.1f", name, ready.size(), runs.size(), med, p90);
    if (!rss.empty())
        std::printf("  %8.1f  %8.1f", percentile(rss, 0.5),
                    *std::max_element(rss.begin(), rss.end()));
    else
        std::printf("  %8s  %8s", "-", "-");
    if (goals)
        std::printf("   goals: start <= %.0f ms (%s), RSS <= %.0f MB (%s)", kGoalStartMs,
                    med <= kGoalStartMs ? "met" : "MISSED", kGoalRssMiB,
                    !rss.empty() && percentile(rss, 0.5) <= kGoalRssMiB ? "met" : "MISSED");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PLENWARTH_APP_BINARY
    std::string station = PLENWARTH_APP_BINARY;
#else
    std::string station = "build-run/app/plenwarth";
#endif
#ifdef PLENWARTH_BARE_LISTENER
    std::string listener = PLENWARTH_BARE_LISTENER;
#else
    std::string listener = "bare_listener";
#endif
    int runs = 7;
    int settle_s = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--station")
            station = argv[i + 1];
        else if (opt == "--listener")
            listener = argv[i + 1];
        else if (opt == "--runs")
            runs = std::clamp(std::atoi(argv[i + 1]), 1, 100);
        else if (opt == "--settle")
            settle_s = std::clamp(std::atoi(argv[i + 1]), 1, 60);
        else {
            std::fprintf(stderr,
                         "usage: %s [--station PATH] [--listener PATH] [--runs N] [--settle S]\n",
                         argv[0]);
            return 2;
        }
    }
    const auto settle = std::chrono::milliseconds(settle_s * 1000);
    std::printf("start-up, headless, configured HOME, 127.0.0.1; %d runs each\n", runs);
    std::printf("station: %s\n", station.c_str());
    std::printf("%-16s %6s  %9s  %9s  %8s  %8s\n", "program", "ready", "median ms", "p90 ms",
                "RSS MiB", "max MiB");
    std::printf("(ready: runs that listened; RSS %d s after the spawn; /bin/true: spawn to exit)\n",
                settle_s);
    auto series = [&](const std::string& exe, bool exits) {
        std::vector<Run> out;
        for (int i = 0; i < runs; ++i) out.push_back(run_once(exe, exits, settle));
        return out;
    };
    report("/bin/true", series("/bin/true", true), false);
    report("bare listener", series(listener, false), false);
    report("station", series(station, false), true);
    return 0;
}
