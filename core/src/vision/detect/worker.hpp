#pragma once
// The camera detection worker: one per camera of the detection context. It
// starts the camera's frame pump, and on every tick lets each detector host
// observe the newest fresh frame, passes the findings through the
// closed-hours rules and the camera's event engine (recorder outages through
// the runtime's shared one) and hands the outputs with their key frames to
// the sink. It publishes its saturation view when the level changes.
//
// Also its timing: the tick from the hosts' sample rates, when a published
// frame is still fresh, and the thinning of "dock_door_open" under load.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "base/clock.hpp"

namespace plenwarth {

class DetectRuntime;
struct DetectCameraInput;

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

// The worker body: builds the hosts (through the runtime's host factory when
// one is set), returns at once when the camera has no detector, else
// when `stop` is requested (the pump's tool is killed on the way out). When
// `replaced` is raised by then, or when a tick throws (the exception then
// leaves the worker, which ends on a fault), the worker's open events are
// closed with a final recovered row each.
void run_camera(const DetectCameraInput& input, std::shared_ptr<DetectRuntime> runtime,
                std::stop_token stop, std::shared_ptr<const std::atomic<bool>> replaced = nullptr);

}  // namespace plenwarth
