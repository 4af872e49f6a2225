/*
 * Computes the pauses of polling loops and supplies the station's name, platform and time texts.
 * The jitter is a pure hash of key and salt, so a loop keeps its rhythm across restarts while
 * loops with different keys spread out. claim_sleep_duration applies it to the fallback period and
 * leaves the poll period exact.
 */
#include "cloud/cloud_timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/live_debug_section.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds base, std::string_view key,
                                           std::uint64_t salt) {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // FNV-1a over the key; unsigned char keeps bytes above 0x7f from being sign-extended into the
    // hash.
    for (unsigned char b : key) h = (h ^ b) * kPrime;
    h = (h ^ salt) * kPrime;
    std::uint64_t z = h;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so u lies in [0, 1). With a base of 10 s and u = 0.25
    // the factor is 0.75 and the pause 7.5 s: 7 whole seconds plus 500000000 ns.
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    const double factor = 0.5 + u;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(base);
    const double secs =
        (static_cast<double>(whole.count()) + static_cast<double>((base - whole).count()) / 1e9) *
        factor;
    // Whole seconds first, then the fraction to the nearest nanosecond (ties
    // to even, the default rounding mode).
    const double int_part = std::floor(secs);
    const auto ns = static_cast<std::int64_t>(std::nearbyint((secs - int_part) * 1e9));
    const auto out =
        std::chrono::seconds{static_cast<std::int64_t>(int_part)} + std::chrono::nanoseconds{ns};
    // Keeps a loop from spinning on a tiny or zero base: 1 s times 0.7 is raised back to 1 s.
    return std::max<std::chrono::nanoseconds>(out, 1s);
}

std::chrono::nanoseconds claim_sleep_duration(const LiveDebugParams& knobs, bool signals_healthy,
                                              std::string_view key, std::uint64_t salt) {
    if (signals_healthy) {
        return jittered_interval(
            std::chrono::seconds{static_cast<std::int64_t>(knobs.claim_fallback_interval_secs)},
            key, salt);
    }
    return std::chrono::seconds{static_cast<std::int64_t>(knobs.claim_poll_interval_secs)};
}

std::string hostname() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(name);
        // A value that is not valid UTF-8 is passed over as if the variable were unset.
        if (v != nullptr && is_valid_utf8(v)) return v;
    }
    return "hub";
}

std::string platform_str() { return "linux"; }

std::string now_iso(const Clock& clock) { return format_rfc3339_millis(clock.now()); }

}  // namespace plenwarth::cloud
