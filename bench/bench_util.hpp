#pragma once
// Small pieces the benchmarks share: a millisecond stopwatch, bytes that
// do not compress and the growth of the peak resident set.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace plenwarth::bench {

// Milliseconds of the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Varied bytes that do not compress, from a fixed seed (xorshift).
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return out;
}

// A field of /proc/self/status in KiB (0 when missing).
inline double status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

// Resets the peak resident set to the current one; gives the current one.
inline double reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS");
}

// MiB the peak resident set grew over `rss_before_kib` (from reset_peak()).
inline double growth_mib(double rss_before_kib) {
    return (status_kib("VmHWM") - rss_before_kib) / 1024;
}

}  // namespace plenwarth::bench
