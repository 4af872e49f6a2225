#pragma once
// Local wall-clock time for the log layout and the log readers, on top of the
// C library's zone rules (localtime_r and the TZ variable; call tzset() after
// changing TZ).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth::localtime {

// UTC offset in seconds in force at the instant (Unix seconds); nothing when
// the platform cannot convert it.
std::optional<long> utc_offset_at(std::int64_t unix_secs);

// A wall-clock reading as seconds counted as if it were UTC ("civil seconds").
// Parses exactly 19 bytes "YYYY-MM-DD HH:MM:SS" with `date_sep` between the
// date fields (digits in fixed places, a real calendar date, 00-23, 00-59,
// 00-59). Nothing for anything else.
std::optional<std::int64_t> parse_civil(std::string_view text19, char date_sep);

// Turns local wall-clock readings into UTC instants. A reading that occurs
// twice (clock set back) gives the earlier instant, or the later one when
// asked; one that never occurs (clock set forward) gives nothing. Remembers
// the hours it has looked at (1024 of them, by hour number), so a scan costs
// no zone look-up per reading away from the zone's transitions, in any order.
// Not thread-safe: one per reader.
class LocalToUtc {
public:
    enum class Repeated { Earlier, Later };
    std::optional<std::int64_t> convert(std::int64_t civil_secs, Repeated pick = Repeated::Earlier);

private:
    struct Hour {
        std::int64_t hour = INT64_MIN;  // civil hour the slot describes
        bool uniform = false;           // one offset holds around the whole hour
        long offset = 0;
    };
    static constexpr std::size_t kSlots = 1024;

    std::optional<std::int64_t> resolve(std::int64_t civil_secs, Repeated pick) const;

    std::vector<Hour> hours_;              // kSlots entries once used
    std::int64_t last_civil_ = INT64_MIN;  // last reading resolved the slow way
    Repeated last_pick_ = Repeated::Earlier;
    std::optional<std::int64_t> last_result_;
};

}  // namespace plenwarth::localtime
