/*
 * Converts between UTC instants and local wall-clock readings with the C library's zone rules.
 * parse_civil turns the text of a log stamp into seconds counted as if it were UTC, and LocalToUtc
 * then subtracts the zone's offset, from a per-hour cache where one offset holds and by trying the
 * candidate offsets near a transition. format_local and local_date go the other way, from an
 * instant to text or a date.
 */
#include "logging/local_time.hpp"

#include <ctime>

#include "logging/logging.hpp"

namespace plenwarth {
namespace localtime {
namespace {

// Wider than any zone's offset (UTC-12 … UTC+14) plus a margin: every instant
// whose local reading can equal a given reading lies within this distance.
constexpr std::int64_t kReach = 15 * 3600;

// Gives -1 when either byte is not an ASCII digit. The caller must make sure that at + 1 lies
// inside the text.
int two_digits(std::string_view s, std::size_t at) {
    char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace

std::optional<long> utc_offset_at(std::int64_t unix_secs) {
    std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

// Looks at the first 19 bytes and ignores the rest, so a whole log line can be passed in.
// "1970-01-02 00:00:05" gives 1 * 86400 + 5 = 86405.
std::optional<std::int64_t> parse_civil(std::string_view s, char date_sep) {
    if (s.size() < 19) return std::nullopt;
    if (s[4] != date_sep || s[7] != date_sep || s[10] != ' ' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    int y_hi = two_digits(s, 0), y_lo = two_digits(s, 2);
    int mo = two_digits(s, 5), d = two_digits(s, 8);
    int h = two_digits(s, 11), mi = two_digits(s, 14), sec = two_digits(s, 17);
    if (y_hi < 0 || y_lo < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{y_hi * 100 + y_lo},
                                    std::chrono::month{static_cast<unsigned>(mo)},
                                    std::chrono::day{static_cast<unsigned>(d)}};
    // Catches month 00 or 13 and days such as 30 February, which the digit checks let through.
    if (!ymd.ok()) return std::nullopt;
    std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    return days * 86400 + h * 3600 + mi * 60 + sec;
}

std::optional<std::int64_t> LocalToUtc::resolve(std::int64_t civil, Repeated pick) const {
    // The offsets in force on both sides of the reading; with at most one
    // zone transition nearby these are the only candidates.
    auto before = utc_offset_at(civil - kReach);
    auto after = utc_offset_at(civil + kReach);
    if (!before || !after) return civil;  // no zone information: read it as UTC
    std::optional<std::int64_t> best;
    for (long off : {*before, *after}) {
        // A candidate counts only if the zone really has that offset at the resulting instant. Say
        // the clock goes back from offset 7200 to 3600 at UTC second 3600: reading 9000 fits both
        // 1800 and 5400, and `pick` chooses. If it goes forward from 3600 to 7200 there, neither
        // candidate passes and the result stays empty.
        std::int64_t t = civil - off;
        auto actual = utc_offset_at(t);
        if (!actual || *actual != off) continue;
        if (!best || (pick == Repeated::Earlier ? t < *best : t > *best)) best = t;
    }
    return best;
}

std::optional<std::int64_t> LocalToUtc::convert(std::int64_t civil, Repeated pick) {
    // Rounds towards minus infinity, so that readings before 1970 fall into the right hour: -1
    // gives hour -1, not 0.
    std::int64_t hour = civil >= 0 ? civil / 3600 : -((-civil + 3599) / 3600);
    if (hours_.empty()) hours_.resize(kSlots);
    // Hours 1024 apart share a slot, and the newer one overwrites the older.
    Hour& slot = hours_[static_cast<std::uint64_t>(hour) % kSlots];
    if (slot.hour != hour) {
        slot.hour = hour;
        auto before = utc_offset_at(hour * 3600 - kReach);
        auto after = utc_offset_at(hour * 3600 + 3600 + kReach);
        slot.uniform = before && after && *before == *after;
        slot.offset = slot.uniform ? *before : 0;
    }
    if (slot.uniform) return civil - slot.offset;
    // Log lines often repeat the same second, so the last slow answer is kept, an empty one
    // included.
    if (civil != last_civil_ || pick != last_pick_) {
        last_civil_ = civil;
        last_pick_ = pick;
        last_result_ = resolve(civil, pick);
    }
    return last_result_;
}

}  // namespace localtime

std::string format_local(UtcTime t) {
    // Floor rather than truncation, so an instant half a second before 1970 belongs to second -1.
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return "<unknown time>";
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "<unknown time>";
    return std::string(buf, static_cast<std::size_t>(n));
}

std::chrono::year_month_day local_date(UtcTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    // Without a local conversion the date falls back to the UTC one.
    if (!::localtime_r(&tt, &tm))
        return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(secs)};
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace plenwarth
