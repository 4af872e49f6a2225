/*
 * Holds the two rules the area shares: rounding a measured double without an out-of-range cast,
 * and picking a cloud path where blank text counts as absent.
 */
#include "dimensioning/station_types.hpp"

#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace plenwarth::dimensioning {

namespace {

bool not_blank(const std::optional<std::string>& v) { return v && !trim(*v).empty(); }

}  // namespace

std::int64_t round_whole(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kTop = 9223372036854775808.0;
    if (r >= kTop) return std::numeric_limits<std::int64_t>::max();
    // Strict, because -2^63 itself is a valid int64 and converts; minus infinity ends here, plus
    // infinity in the clamp above.
    if (r < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

Result<std::string> resolve_cloud_path(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& configured) {
    if (not_blank(requested)) return *requested;
    if (not_blank(configured)) return *configured;
    return fail(kCloudPathMissing);
}

}  // namespace plenwarth::dimensioning
