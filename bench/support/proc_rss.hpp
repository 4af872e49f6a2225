#pragma once
// Resident memory of a process, as /proc/<pid>/status gives it.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace plenwarth::bench {

// VmRSS of `pid` in KiB; -1 when the process is gone.
inline long vm_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace plenwarth::bench
