/*
 * Carries a download from clock times to a cut and its file names. b3_resolve_range settles the
 * wall-clock span, b3_clip_axis maps such a span onto the joined segments as an offset and a
 * length, and b3_download_names builds the names. The names take their prefix as given, so
 * b3_name_prefix has to run on a shipment number first. Nothing is kept between calls.
 */
#include "packvideo/cloud/b3_window.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "base/fmt_format.hpp"
#include "base/text.hpp"

namespace plenwarth {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

bool control_byte(char c) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below
    // 0x20; the cast keeps Chinese text out of the replacement.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool event_type_shape_ok(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}
}  // namespace

double b3_secs_between(UtcTime from, UtcTime to) {
    return static_cast<double>(std::chrono::duration_cast<milliseconds>(to - from).count()) /
           1000.0;
}

milliseconds b3_secs_to_span(double secs) {
    // std::clamp passes NaN through, and casting NaN to an integer is undefined. Infinity also
    // ends here as 0, not at the limit.
    if (!std::isfinite(secs)) return milliseconds{0};
    // Far beyond any recording; keeps the conversion defined.
    constexpr double kLimit = 1e15;
    return milliseconds{static_cast<std::int64_t>(std::clamp(secs * 1000.0, -kLimit, kLimit))};
}

Result<B3Range> b3_resolve_range(std::string_view kind, std::optional<UtcTime> range_start,
                                 std::optional<UtcTime> range_end,
                                 std::optional<UtcTime> window_opened,
                                 std::optional<UtcTime> window_closed) {
    if (range_start && range_end && *range_start < *range_end)
        return B3Range{*range_start, *range_end};
    if (kind == "event") return fail(std::string(kB3EventRangeMissing));
    // A window from 12:00:00 to 12:05:00 becomes 11:59:50 to 12:05:10.
    if (window_opened && window_closed)
        return B3Range{*window_opened - seconds{10}, *window_closed + seconds{10}};
    return fail(std::string(kB3WindowIncomplete));
}

// Example: 60 s segments start at 12:00:00 and 12:02:00, so cum is {0, 60} and total 120. For
// 12:00:30 to 12:02:20, the first entry gives offset 30, the second gives end 60 + min(60, 20) =
// 80, and the cut is 50 s long. The minute between the segments takes no room.
Result<B3Cut> b3_clip_axis(const std::vector<B3AxisEntry>& axis, UtcTime range_start,
                           UtcTime range_end) {
    if (axis.empty()) return fail(std::string(kB3RecordingGone));
    std::vector<double> cum(axis.size(), 0.0);
    double total = 0;
    for (std::size_t i = 0; i < axis.size(); ++i) {
        cum[i] = total;
        total += axis[i].duration_secs;
    }
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < axis.size() && !first; ++i) {
        if (axis[i].start + b3_secs_to_span(axis[i].duration_secs) > range_start) first = i;
    }
    if (!first) return fail(std::string(kB3RecordingGone));
    // The difference is negative when the range begins before this entry; fmax then starts the cut
    // at the entry itself instead of inside the previous one.
    const double offset =
        cum[*first] + std::fmax(0.0, b3_secs_between(axis[*first].start, range_start));
    std::optional<std::size_t> last;
    for (std::size_t i = axis.size(); i > 0 && !last; --i) {
        if (axis[i - 1].start < range_end) last = i - 1;
    }
    if (!last) return fail(std::string(kB3RecordingGone));
    // fmin takes the other value when one is not a number.
    double end = cum[*last] + std::fmin(axis[*last].duration_secs,
                                        b3_secs_between(axis[*last].start, range_end));
    end = std::fmin(end, total);
    const double duration = end - offset;
    // Written as a negated comparison so that a NaN duration is refused too; "duration < 0.05"
    // would let it through.
    if (!(duration >= 0.05)) return fail(std::string(kB3NoContent));
    return B3Cut{offset, duration};
}

std::string b3_name_stamp(UtcTime t) {
    // Floor rounds down for times before 1970 as well, where a plain cast would round toward zero.
    const auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
    const time_t tt = static_cast<time_t>(secs);
    struct tm local {};
    ::tzset();
    if (::localtime_r(&tt, &local) == nullptr) ::gmtime_r(&tt, &local);
    char buf[64];
    const std::size_t n = ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return std::string(buf, n);
}

std::string b3_event_file_name(std::string_view prefix,
                               const std::optional<std::string>& event_type,
                               std::optional<UtcTime> event_at, UtcTime range_start) {
    if (event_type && event_at) {
        const std::string_view type = trim(*event_type);
        if (event_type_shape_ok(type))
            return fmt::format("dezi-zidado-{}-event-{}-{}.mp4", prefix, type,
                               b3_name_stamp(*event_at));
    }
    return fmt::format("dezi-zidado-{}-event-{}.mp4", prefix, b3_name_stamp(range_start));
}

std::string b3_name_prefix(const std::optional<std::string>& shipment_no) {
    // Only an absent number gets the default; a present but empty one stays empty. "A/12\3"
    // becomes "A_12_3".
    std::string out = shipment_no ? *shipment_no : std::string(kB3DefaultNamePrefix);
    for (char& c : out) {
        if (c == '/' || c == '\\' || control_byte(c)) c = '_';
    }
    return out;
}

B3DownloadNames b3_download_names(std::string_view kind, std::string_view prefix,
                                  const std::optional<std::string>& event_type,
                                  std::optional<UtcTime> event_at,
                                  std::optional<UtcTime> window_opened, UtcTime range_start) {
    const std::string stamp = b3_name_stamp(window_opened ? *window_opened : range_start);
    B3DownloadNames names;
    names.video_entry = fmt::format("dezi-zidado-{}-{}.mp4", prefix, stamp);
    if (kind == "event") {
        names.delivered = b3_event_file_name(prefix, event_type, event_at, range_start);
    } else if (kind == "evidence") {
        names.delivered = fmt::format("dezi-zidado-evidence-{}-{}.zip", prefix, stamp);
    } else {
        names.delivered = names.video_entry;
    }
    return names;
}

}  // namespace plenwarth
