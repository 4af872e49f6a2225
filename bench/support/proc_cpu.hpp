#pragma once
// CPU time of this process, its reaped children or another process, and the
// length of a timed benchmark run.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::bench {

// The run length the environment variable `name` gives in whole seconds, else `fallback`.
inline std::chrono::seconds run_seconds(const char* name, std::chrono::seconds fallback) {
    if (const char* v = std::getenv(name)) {
        const long n = std::strtol(v, nullptr, 10);
        if (n > 0) return std::chrono::seconds(n);
    }
    return fallback;
}

// User + system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double rusage_secs(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// User + system CPU seconds from a /proc stat file (a process's or one
// thread's; 0 when gone).
inline double stat_file_cpu(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User + system CPU seconds of a live process, from /proc (0 when gone).
inline double proc_cpu(pid_t pid) {
    return stat_file_cpu("/proc/" + std::to_string(pid) + "/stat");
}

// This process's thread ids.
inline std::set<pid_t> own_threads() {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
        out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
    return out;
}

// The running (not yet reaped or zombie) children of this process whose
// command name is `comm`.
inline std::vector<pid_t> children_named(std::string_view comm) {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && state != "Z" && text.substr(open + 1, close - open - 1) == comm)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

}  // namespace plenwarth::bench
