#pragma once
// Small pieces the benchmarks share: a millisecond stopwatch, bytes that
// do not compress and the growth of the peak resident set.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/proc_rss.hpp"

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

// Resets the peak resident set to the current one; gives the current one.
inline double reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return static_cast<double>(vm_rss_kib(::getpid()));
}

// MiB the peak resident set grew over `rss_before_kib` (from reset_peak()).
inline double growth_mib(double rss_before_kib) {
    return (static_cast<double>(status_kib(::getpid(), "VmHWM")) - rss_before_kib) / 1024;
}

}  // namespace plenwarth::bench
