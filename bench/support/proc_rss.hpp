#pragma once
// Memory of a process, as /proc/<pid>/status gives it: the one reader of
// that file for the benchmarks.
#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace plenwarth::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when the
// process is gone or has no such field.
inline long status_kib(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// VmRSS of `pid` in KiB; -1 when the process is gone.
inline long vm_rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

}  // namespace plenwarth::bench
