#pragma once
// CPU time of this process, its reaped children or another process, and the
// length of a timed benchmark run.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

}  // namespace plenwarth::bench
