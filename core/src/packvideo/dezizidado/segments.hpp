#pragma once
// Segment files: the time-named MP4 files the video tool writes, listed,
// judged and located by time.
//
// Layout: the segments root holds one subfolder per configured camera (its
// segment_subdir) with the files "seg-%Y%m%dT%H%M%S.mp4" named after the
// segment's local start time; files straight in the root (the one-camera
// layout) are listed too. A name written when the plain one was already taken
// carries a suffix, "seg-%Y%m%dT%H%M%S-N.mp4" with N >= 2 (a clock set back, or
// the repeated hour of a fall-back change, would otherwise truncate a segment).
//
// Every function is plain and synchronous: no state, no lock, no log. The
// current time is always the caller's. Lists made by scan_segments() are
// sorted by start, and the functions taking a list rely on that order (an
// element's next segment is the following element).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

struct DeziZidadoSection;
struct LocalCameraEntry;

// Sizes up to this many bytes are small: a segment the tool opened and never
// filled. A small segment unchanged for longer than an age is a stub.
inline constexpr std::uint64_t kSmallSegmentMaxBytes = 4095;

// One recorded segment. Plain value.
struct SegmentFile {
    std::string name;            // "<subfolder>/<file>" in a camera folder, "<file>" in the root
    std::filesystem::path path;  // full path
    std::uint64_t size = 0;      // bytes, at scan time
    UtcTime start;               // from the file name
    UtcTime modified;            // last write; `start` when the system cannot tell
    bool operator==(const SegmentFile&) const = default;
};

// Lists the segments of `root` and of its direct subfolders (one level: a
// folder inside a camera folder is not entered), sorted by start with a
// stable sort: equal starts keep the listing's order, a subfolder's files
// standing where the subfolder appeared. Only regular files whose names
// parse_segment_start() accepts are listed; symbolic links, other entries
// and entries whose metadata cannot be read are skipped. Empty when `root`
// cannot be read. One metadata read per entry at most, no file opened, one
// zone set-up per call (the C library's zone, as set by tzset()).
std::vector<SegmentFile> scan_segments(const std::filesystem::path& root);

// The UTC start of a segment file name: "seg-", "%Y%m%dT%H%M%S" exactly
// (four-digit year, two digits per other field, a real date), an optional
// "-N" with N >= 2 and no leading zero, then ".mp4", case-sensitive. The
// reading is local time: nothing in a skipped hour (clocks set forward); in a
// repeated hour (clocks set back) the earlier instant, or the later one for a
// suffixed name (written after the first use of the plain name).
std::optional<UtcTime> parse_segment_start(std::string_view name);

// What a segment file name says before any zone is applied: the wall-clock
// reading of its stamp, as seconds counted as if the reading were UTC ("civil
// seconds"), and its name suffix (1 for a plain name). The form is that of
// parse_segment_start(); a reading in a skipped hour still has its stamp.
struct SegmentStamp {
    std::int64_t civil = 0;
    unsigned suffix = 1;
    bool operator==(const SegmentStamp&) const = default;
};
std::optional<SegmentStamp> segment_name_stamp(std::string_view name);

// The wall-clock reading of the machine's zone at `t` in civil seconds (whole
// seconds; UTC when the zone cannot tell): the stamp the video tool names a
// segment starting at `t` by.
std::int64_t local_stamp(UtcTime t);

// ---- names of new segments ------------------------------------------------
//
// The video tool names each segment by the local wall-clock reading at its
// start. A name that already exists is truncated when the tool comes to it:
// after the clock was set back, and every year when the zone goes back an
// hour (the repeated hour comes round again). A capture that would come to
// an existing name writes under the next free name suffix instead
// ("seg-…-N.mp4"). Readings are compared as local stamps (civil seconds), so
// the decision never depends on which instant a repeated reading maps to.

// How far ahead a recording looks for the zone going back: more than the
// longest time between two looks (a watch step, a preview cut and the end of
// a capture), so that the capture moves to a new suffix before the change.
inline constexpr std::chrono::seconds kFallBackLead{30};
// Name suffixes from here on are ignored when picking the next free one.
inline constexpr unsigned kMaxNameSuffix = 1'000'000;

// Whether the tool, naming its segments with `suffix` (none or below 2: the
// plain names) from `tool_now` on, could write over one of `names` (the file
// names of the camera folder) before the recorder looks again: a name of that
// suffix lies ahead of the tool's local reading (or at it, when the capture is
// `starting`), or the zone goes back within kFallBackLead and a name of that
// suffix lies among the readings the tool comes back to.
bool segment_names_at_risk(std::span<const std::string> names, std::optional<unsigned> suffix,
                           UtcTime tool_now, bool starting);

// The suffix a capture starting at `tool_now` names its segments with: none
// (plain names) when they are not at risk, else one past the largest suffix
// among `names` (a plain name counts as 1), a suffix nothing uses yet.
std::optional<unsigned> pick_name_suffix(std::span<const std::string> names, UtcTime tool_now);

// The names of the entries of `dir` (none when it cannot be read).
std::vector<std::string> folder_names(const std::filesystem::path& dir);

// Small (size <= kSmallSegmentMaxBytes) and unchanged for more than
// `age_secs` whole seconds.
bool is_stub_segment(const SegmentFile& segment, UtcTime now, std::uint32_t age_secs);
// Copies of the segments that are not stubs, in list order.
std::vector<SegmentFile> live_segments(const std::vector<SegmentFile>& segments, UtcTime now,
                                       std::uint32_t age_secs);
// Whether the video tool may still be writing `segment`: it is the newest
// segment of its folder in `segments` (the last element with the same parent
// folder; files straight in the root form the root's folder) and was modified
// less than 2 × `segment_secs` before `now`. Nothing that removes files may
// pick such a segment: the tool would finish it into an unlinked file.
// `segments` must be sorted by start (scan_segments); `segment` need not be
// one of its elements (it is matched by path). O(list length).
bool segment_still_written(const SegmentFile& segment, const std::vector<SegmentFile>& segments,
                           UtcTime now, std::uint32_t segment_secs);
// The same for every element of `segments` at once, in one pass: a flag per
// element, in list order.
std::vector<bool> segments_still_written(const std::vector<SegmentFile>& segments, UtcTime now,
                                         std::uint32_t segment_secs);

// The segments the tool has finished, in list order. One segment counts when
// unchanged for more than `age_secs` whole seconds; of a longer list, every
// segment but the newest (still written) that is unchanged for at least 2 s
// (the age is not used then).
std::vector<const SegmentFile*> closed_segments(const std::vector<SegmentFile>& segments,
                                                UtcTime now, std::uint32_t age_secs);

// The end of a segment: the next one's start; without a next, start +
// `segment_secs`, cut back to `modified` when that lies strictly between.
UtcTime infer_end(const SegmentFile& segment, const SegmentFile* next, std::uint32_t segment_secs);

struct SegmentLocation {
    const SegmentFile* segment = nullptr;  // an element of the list given
    double offset_secs = 0;                // whole milliseconds from its start
};
// The first segment with start <= t < its end (the whole list is walked).
std::optional<SegmentLocation> locate_segment(const std::vector<SegmentFile>& segments, UtcTime t,
                                              std::uint32_t segment_secs);

// The segments overlapping [from, to] widened by 10 s on each side, each end
// taken as infer_end() but at most two segment lengths after the start.
std::vector<const SegmentFile*> overlapping_segments(const std::vector<SegmentFile>& segments,
                                                     UtcTime from, UtcTime to,
                                                     std::uint32_t segment_secs);

// How many segments start strictly after the watermark (all without one).
std::size_t pending_segment_count(const std::vector<SegmentFile>& segments,
                                  std::optional<UtcTime> watermark);

// Where a still frame at a time is taken from.
struct FramePick {
    enum class Kind { None, Exact, Newest };
    Kind kind = Kind::None;
    std::filesystem::path path;  // Exact and Newest
    double offset_secs = 0;      // Exact: seconds into the segment (ms steps, >= 0)
    bool operator==(const FramePick&) const = default;
};
// Exact: the segment that holds t (the newest one only once it is closed,
// that is unchanged for more than a segment length). Else Newest: the newest
// closed segment when it started at or before t. Else None.
FramePick pick_frame_segment(const std::vector<SegmentFile>& segments, UtcTime t, UtcTime now,
                             std::uint32_t segment_secs);

// Real video was written since `since`: a segment larger than
// kSmallSegmentMaxBytes modified at or after it.
bool frame_evidence_present(const std::vector<SegmentFile>& segments, UtcTime since);
// A capture without evidence whose whole seconds since spawning exceed two
// segment lengths has produced nothing for too long.
bool frame_gate_expired(UtcTime spawned_at, bool evidence, UtcTime now, std::uint32_t segment_secs);

// A preview picture with the time it was captured.
struct SnapshotPicture {
    std::string jpeg;
    UtcTime captured_at;
    bool operator==(const SnapshotPicture&) const = default;
};
// The fresher of two pictures: the second only when strictly later (the
// first wins a tie); whichever is present when one is missing.
std::optional<SnapshotPicture> pick_fresher_snapshot(std::optional<SnapshotPicture> first,
                                                     std::optional<SnapshotPicture> second);
// The local API's preview reply: {"captured_at", "image_base64"} for a
// picture (time with "+00:00", Base64 with padding), or nulls and a "detail"
// text without one. Keys sorted.
nlohmann::json snapshot_data(const std::optional<SnapshotPicture>& picture);

// The cloud camera of a catalogued segment. A name "<subfolder>/<file>": the
// camera id of the first effective camera whose segment_subdir is that
// subfolder (absent when it has none, or no camera maps there). A bare name
// (the root): the legacy camera id when not blank (as stored), else the first
// effective camera's id.
std::optional<std::string> segment_camera_id(const DeziZidadoSection& section,
                                             std::string_view name);

// The folder a camera records into: the segments root itself while the
// section lists no cameras (one camera, the older layout), else the root
// joined with the entry's segment_subdir.
std::filesystem::path camera_segments_dir(const DeziZidadoSection& section,
                                          const LocalCameraEntry& entry);

// RFC 3339 text with any offset, as UTC; nothing when absent or unparsable.
std::optional<UtcTime> parse_claim_ts(const std::optional<std::string>& text);
// The same for a JSON value: only a JSON string is read.
std::optional<UtcTime> parse_cloud_ts(const nlohmann::json& value);

}  // namespace plenwarth
