#pragma once
// Evidence downloads: the time span a claimed download asks for, where that
// span lies in the concatenation of the recorded segments that cover it, and
// the file names the result carries.
//
// Pure and stateless (b3_name_stamp reads the C library's zone): no lock, no
// file, any thread. Failures are operator sentences that the download session
// reports unchanged.
//
// Time arithmetic: a time difference becomes seconds through whole
// milliseconds (truncated toward zero) divided by 1000; seconds become a time
// difference as whole milliseconds (truncated).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth {

inline constexpr std::string_view kB3RecordingGone =
    "这段时间的录像已经不在了（可能已被清理），下载组不了包。";
inline constexpr std::string_view kB3EventRangeMissing =
    "事件时间范围缺失，这次下载组不了包，请重新发起。";
inline constexpr std::string_view kB3WindowIncomplete =
    "窗口时间不完整（可能还没结束），这次下载组不了包，请稍后再试。";
inline constexpr std::string_view kB3NoContent = "这段时间没有可用的录像内容，下载组不了包。";
// A session id that cannot name the download's temporary files.
inline constexpr std::string_view kB3BadSessionId = "会话编号不合法，这次下载组不了包。";

// The prefix of a download's names when the claim has no shipment number.
inline constexpr std::string_view kB3DefaultNamePrefix = "dezizidado";

struct B3Range {
    UtcTime start;
    UtcTime end;
    bool operator==(const B3Range&) const = default;
};

// The span of a download, in this order: a range whose start lies strictly
// before its end, whatever the kind; for kind "event" (exactly) without one,
// kB3EventRangeMissing; else both window times widened by 10 s on each side
// (not compared with each other); else kB3WindowIncomplete.
Result<B3Range> b3_resolve_range(std::string_view kind, std::optional<UtcTime> range_start,
                                 std::optional<UtcTime> range_end,
                                 std::optional<UtcTime> window_opened,
                                 std::optional<UtcTime> window_closed);

// One selected segment on the axis: its start and its duration in seconds.
struct B3AxisEntry {
    UtcTime start;
    double duration_secs = 0;
    bool operator==(const B3AxisEntry&) const = default;
};

// A cut within the concatenation of the axis' segments, in seconds.
struct B3Cut {
    double offset = 0;
    double duration = 0;
    bool operator==(const B3Cut&) const = default;
};

// The cut of [range_start, range_end) on the axis (entries in start order;
// gaps between segments do not exist on it). The first entry whose end lies
// strictly after range_start opens the cut (at its start when the range
// begins in a gap); the last entry whose start lies strictly before range_end
// closes it, at most at the total. kB3RecordingGone for an empty axis or when
// no entry reaches into the range from either side; kB3NoContent when the cut
// is shorter than 0.05 s. A duration that is not a number counts as 0 ms for
// the entry's end and gives way to the other value in the minimum.
Result<B3Cut> b3_clip_axis(const std::vector<B3AxisEntry>& axis, UtcTime range_start,
                           UtcTime range_end);

// The time in the machine's zone as "%Y%m%d-%H%M%S" (whole seconds).
std::string b3_name_stamp(UtcTime t);

// "dezi-zidado-{prefix}-event-{type}-{stamp of event_at}.mp4" when the event
// type, trimmed of Unicode white space, is non-empty ASCII letters, digits,
// "-" and "_" and an event time is given; else
// "dezi-zidado-{prefix}-event-{stamp of range_start}.mp4".
std::string b3_event_file_name(std::string_view prefix,
                               const std::optional<std::string>& event_type,
                               std::optional<UtcTime> event_at, UtcTime range_start);

// The name prefix of a download's file and entry names: the shipment number,
// or kB3DefaultNamePrefix without one, with every "/", "\" and control
// character (below 0x20, and 0x7F) replaced by "_" so that it stays inside one
// path component. The manifest keeps the shipment number as claimed.
std::string b3_name_prefix(const std::optional<std::string>& shipment_no);

// The names of one download.
struct B3DownloadNames {
    std::string delivered;    // sent to the viewer
    std::string video_entry;  // the MP4 inside an evidence archive
    bool operator==(const B3DownloadNames&) const = default;
};
// The stamp is that of `window_opened` when given, else of `range_start`.
// Kind "event": b3_event_file_name; "evidence": "dezi-zidado-evidence-{}-{}.zip";
// any other: "dezi-zidado-{}-{}.mp4". The video entry is always
// "dezi-zidado-{}-{}.mp4" (prefix and stamp).
B3DownloadNames b3_download_names(std::string_view kind, std::string_view prefix,
                                  const std::optional<std::string>& event_type,
                                  std::optional<UtcTime> event_at,
                                  std::optional<UtcTime> window_opened, UtcTime range_start);

// Seconds of a time difference through whole milliseconds (truncated).
double b3_secs_between(UtcTime from, UtcTime to);
// A time difference of `secs` seconds as whole milliseconds (truncated); 0
// for a value that is not finite.
std::chrono::milliseconds b3_secs_to_span(double secs);

}  // namespace plenwarth
