/*
 * Writes UTC times as RFC 3339 text and reads such text back, besides converting to and from Unix
 * counts. The writers share one date and time part and differ in the fraction and the offset they
 * append. The parser checks the text from left to right at fixed positions up to the seconds, then
 * reads an optional fraction and a required offset, and gives nothing at the first mismatch.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace plenwarth {
namespace {

using namespace std::chrono;

std::string date_time_part(UtcTime t) {
    // floor rounds toward the past also before 1970, where a cast toward zero would give the next
    // second and a negative remainder.
    auto secs = floor<seconds>(t);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss hms{secs - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// Never negative thanks to floor: one nanosecond before 1970 gives 999999999, counted from
// 23:59:59.
std::int64_t sub_second_nanos(UtcTime t) { return (t - floor<seconds>(t)).count(); }

// Reads exactly `n` digits and leaves `out` untouched on failure. Signs and blanks are refused,
// and callers ask for at most four digits, so the int cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_rfc3339(UtcTime t) {
    auto nanos = sub_second_nanos(t);
    std::string out = date_time_part(t);
    // The coarsest unit that loses nothing wins: 120000000 ns gives ".120", 120500000 ns gives
    // ".120500".
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

std::string format_rfc3339_offset(UtcTime t) {
    std::string s = format_rfc3339(t);
    // Relies on format_rfc3339 ending in exactly one "Z".
    s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

std::string format_rfc3339_millis(UtcTime t) {
    return date_time_part(t) + fmt::format(".{:03}Z", sub_second_nanos(t) / 1'000'000);
}

std::string format_rfc3339_secs(UtcTime t) { return date_time_part(t) + 'Z'; }

std::string format_rfc3339_nanos_offset(UtcTime t) {
    return date_time_part(t) + fmt::format(".{:09}+00:00", sub_second_nanos(t));
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The order matters: the length test must run before s[4] and the later fixed positions up to
    // s[18] are read.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se))
        return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() refuses days the month does not have, such as 30 February; a leap second written as 60
    // is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11;
    // a text outside whole years of that span is refused rather than overflowing.
    if (y < 1678 || y > 2261) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            // After nine digits the scale is 0, so further digits are still consumed but add
            // nothing.
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A text that ends without "Z" or an offset is refused, as its zone would be unknown.
    if (pos >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos};
    // Local time is UTC plus the offset, hence the subtraction: 08:15:30+02:00 becomes 06:15:30
    // UTC. The year limits leave room for this shift of under a day.
    return t - offset;
}

std::int64_t unix_millis(UtcTime t) { return floor<milliseconds>(t).time_since_epoch().count(); }

UtcTime from_unix_millis(std::int64_t ms) { return UtcTime{milliseconds{ms}}; }

std::int64_t unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }

}  // namespace plenwarth
