#pragma once
// The dual-camera measuring flow: choose a route (fused on both cameras,
// degraded to one, or blocked), check that the fused pair was captured at
// nearly the same moment (200 ms inclusive; one retry pair), run the sidecar,
// and report a rejection or submit the record as the single flow does.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dimensioning/measure_flow.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
struct HubConfig;
}  // namespace plenwarth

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

// DualFrame (one camera's cloud): station_types.hpp.

// Capture times at most this far apart count as one moment.
inline constexpr std::int64_t kDualSyncMs = 200;

// Whether both frames carry capture times at most kDualSyncMs apart.
bool in_step(const DualFrame& a, const DualFrame& b);

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_dual_and_submit(
    std::optional<std::pair<DualFrame, DualFrame>> retry, const HubConfig& config, DualFrame a,
    DualFrame b, const SubjectMeta& subject, MeasureOptions options = {});

}  // namespace plenwarth::dimensioning
