#pragma once
// RFC 3339 times in the forms the station writes and reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {

// "2025-03-01T08:15:30Z", with a fraction only when the sub-second part is not
// zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339(UtcTime t);
// As format_rfc3339, with the offset written "+00:00" in place of "Z".
std::string format_rfc3339_offset(UtcTime t);
// Always three fraction digits: "2025-03-01T08:15:30.120Z".
std::string format_rfc3339_millis(UtcTime t);
// Whole seconds only: "2025-03-01T08:15:30Z".
std::string format_rfc3339_secs(UtcTime t);
// Nine fraction digits and a numeric offset: "2025-03-01T08:15:30.120000000+00:00".
std::string format_rfc3339_nanos_offset(UtcTime t);

// Any RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z"
// or a numeric offset), converted to UTC. Fractions beyond nanoseconds are
// truncated. Nothing for any other text, and for years outside 1678-2261
// (beyond the range of a nanosecond UtcTime).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch (negative before it).
std::int64_t unix_millis(UtcTime t);
UtcTime from_unix_millis(std::int64_t ms);
std::int64_t unix_seconds(UtcTime t);

}  // namespace plenwarth
