#pragma once
// Host information: the operating system, processor load, memory and the
// computer's name.
//
// The facts come from this platform's own sources: /etc/os-release for the
// operating system, /proc/stat for the processor load, /proc/meminfo for the
// memory and the "hostname" tool as the last resort for the name. Nothing is
// cached; several callers may collect at once. Every failure only leaves its
// field absent or empty.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenwarth {

// The operating-system family this build reports.
inline constexpr std::string_view kOsFamily = "Linux";

struct HostInfo {
    std::string hostname;              // empty when nothing could be found
    std::string os{kOsFamily};         // always kOsFamily
    std::string os_version;            // os-release VERSION_ID; empty when unreadable
    std::optional<float> cpu_percent;  // busy share 0..100
    std::optional<std::uint64_t> mem_used_bytes;
    std::optional<std::uint64_t> mem_total_bytes;

    // {"cpu_percent", "hostname", "mem_total_bytes", "mem_used_bytes", "os",
    // "os_version"}, null for an absent value (the desktop's answer).
    nlohmann::json to_json() const;
};

// Gathers every field. Blocking (reads /proc twice a short moment apart for
// the processor load and may run "hostname"): call it from a worker thread.
// Never fails.
HostInfo collect_host_info();

// (family, version): kOsFamily and the os-release VERSION_ID (empty when unreadable).
std::pair<std::string, std::string> os_friendly();
// "{family} {version}", or the family alone when the version is empty.
std::string os_version_string();

// Runs a program (argument vector, empty standard input) and gives its standard
// output decoded leniently, or nothing when it cannot start, ends unsuccessfully
// or overruns `limit` (it is then killed). Standard error is discarded.
std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = std::chrono::seconds{10});

// os-release text as KEY -> value (quotes and backslash escapes removed,
// comments and malformed lines skipped).
std::map<std::string, std::string> parse_os_release(std::string_view text);
// VERSION_ID of /etc/os-release, else of /usr/lib/os-release; empty when neither has one.
std::string read_os_version(const std::vector<std::filesystem::path>& files = {
                                "/etc/os-release", "/usr/lib/os-release"});

// Cumulative processor time of the "cpu" line of /proc/stat.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;  // idle + iowait
};
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text);
// Busy share between two samples, clamped to 0..100; nothing when no time passed.
std::optional<float> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

struct MemInfo {
    std::optional<std::uint64_t> used_bytes;   // MemTotal - MemAvailable
    std::optional<std::uint64_t> total_bytes;  // MemTotal
};
MemInfo parse_meminfo(std::string_view text);

// COMPUTERNAME, else HOSTNAME (each trimmed, when not blank), else the trimmed
// output of the "hostname" tool, else empty.
std::string resolve_hostname();

}  // namespace plenwarth
