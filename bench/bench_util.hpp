#pragma once
// Small pieces the benchmarks share: a millisecond stopwatch and bytes that
// do not compress.
#include <chrono>
#include <cstddef>
#include <cstdint>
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

}  // namespace plenwarth::bench
