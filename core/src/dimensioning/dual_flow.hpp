#pragma once
// The dual-camera measuring flow. So far: the choice of its route.
#include <string>

#include "base/clock.hpp"

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// Fused (both cameras), degraded to one camera with a reason, or blocked
// with a reason code.
struct DualRoute {
    enum class Kind { Fused, Degraded, Blocked };
    Kind kind = Kind::Blocked;
    std::string camera;  // "a" or "b" when degraded
    std::string reason;  // empty when fused

    bool operator==(const DualRoute&) const = default;
};

// Only "valid" calibrations and alignment count as good; the primary camera is
// "b" only when `primary_camera` is exactly "b".
DualRoute dual_route(const DimensioningSection& section, UtcTime now, bool frame_a, bool frame_b);

}  // namespace plenwarth::dimensioning
