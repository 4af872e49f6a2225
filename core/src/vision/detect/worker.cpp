#include "vision/detect/worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/detect/saturation.hpp"

namespace plenwarth {

float tick_rate(std::span<const float> rates) {
    float rate = 1.0f;
    for (float r : rates)
        if (!std::isnan(r)) rate = std::max(rate, r);
    return std::clamp(rate, 1.0f, 8.0f);
}

std::chrono::milliseconds tick_period(float rate) {
    const double ms = 1000.0 / static_cast<double>(rate);
    if (!(ms >= 0)) return std::chrono::milliseconds{0};
    if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::chrono::milliseconds{std::numeric_limits<std::int64_t>::max()};
    return std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
}

bool frame_is_fresh(MonoTime stored_at, MonoTime now) { return now - stored_at <= kFrameFreshFor; }

bool dock_door_due(std::optional<MonoTime> last_run, MonoTime now, std::uint8_t level) {
    const auto cap = saturation_cap(level);
    if (!cap || !last_run) return true;
    const std::chrono::duration<double> gap(1.0 / static_cast<double>(*cap));
    return std::chrono::duration<double>(now - *last_run) >= gap;
}

}  // namespace plenwarth
