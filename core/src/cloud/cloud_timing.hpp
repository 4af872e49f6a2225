#pragma once
// Rhythm of the cloud rounds: deterministic jitter of poll periods, the probe
// back-off, the pause between live claims, the restart back-off of
// supervised loops, and the station's name, platform and time stamps.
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

// Twice `d`, at most 300 s.
std::chrono::nanoseconds next_probe_backoff(std::chrono::nanoseconds d);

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

// Whole seconds of a duration (durations compare in whole seconds).
inline std::int64_t whole_secs(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Back-off of a loop that restarts a long-running body: 5 s after a quick
// end, doubling to 300 s while runs keep lasting under 600 s; a run of
// 600 s or more starts again from 5 s. Not thread-safe: one per loop.
class RestartBackoff {
public:
    static constexpr std::int64_t kFirstSecs = 5;
    static constexpr std::int64_t kMaxSecs = 300;
    static constexpr std::int64_t kLongRunSecs = 600;

    // Called when a run that lasted `run` ended: the delay to wait now, in
    // whole seconds.
    std::int64_t next_delay(std::chrono::nanoseconds run);
    std::int64_t current_secs() const { return secs_; }

private:
    std::int64_t secs_ = kFirstSecs;
};

}  // namespace cloud
}  // namespace plenwarth
