#pragma once
// Rhythm of the cloud rounds: deterministic jitter of poll periods, the pause
// between live claims, and the station's name, platform and time stamps.
//
// Plain functions with no state of their own; the loops that use them live
// in cloudsync/ and in the feature areas (live, packvideo).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {

struct LiveDebugParams;

namespace cloud {

// A period spread over [0.5, 1.5) of `base`, the same for the same key and
// salt on every station; never shorter than 1 s.
std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds base, std::string_view key,
                                           std::uint64_t salt);

// Pause between claim rounds: the jittered fallback period while the signal
// channel is healthy, else exactly the poll period.
std::chrono::nanoseconds claim_sleep_duration(const LiveDebugParams& knobs, bool signals_healthy,
                                              std::string_view key, std::uint64_t salt);

// COMPUTERNAME, else HOSTNAME (an empty value counts as set), else "hub".
std::string hostname();

// The platform text sent to the cloud.
std::string platform_str();

// UTC time as RFC 3339 with milliseconds and "Z".
std::string now_iso(const Clock& clock = *system_clock());

}  // namespace cloud
}  // namespace plenwarth
