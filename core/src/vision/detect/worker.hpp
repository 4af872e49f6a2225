#pragma once
// The camera detection worker's timing: its tick from the hosts' sample
// rates, when a published frame is still fresh, and the thinning of the
// "dock_door_open" detector under saturation.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.hpp"

namespace plenwarth {

// A frame stored at most this long before the tick (inclusive) is used.
inline constexpr std::chrono::seconds kFrameFreshFor{3};

// The highest of 1.0 and `rates` (a rate that is not a number is skipped),
// clamped to 1.0..8.0.
float tick_rate(std::span<const float> rates);
// 1000 / rate milliseconds, truncated: 200 at 5, 125 at 8, 1000 at 1.
std::chrono::milliseconds tick_period(float rate);
// Whether a frame stored at `stored_at` may be observed at `now`.
bool frame_is_fresh(MonoTime stored_at, MonoTime now);
// Whether "dock_door_open" observes on this tick at saturation `level`: at
// level 0 always; else at most once per 1 / cap seconds since its last run.
bool dock_door_due(std::optional<MonoTime> last_run, MonoTime now, std::uint8_t level);

}  // namespace plenwarth
