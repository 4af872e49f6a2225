#pragma once
// Segment files: the time-named MP4 files the video tool writes, listed,
// judged and located by time.
//
// The layout of the segments root and the listing, the stub test, a
// segment's end, the names of new segments, the frame pick and the segment's
// camera are declared in packvideo/segment_files.hpp, the face other areas
// use; the preview picture (SnapshotPicture) in packvideo/dezizidado/records.hpp.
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
#include "packvideo/segment_files.hpp"  // IWYU pragma: export

namespace plenwarth {

struct DeziZidadoSection;
struct LocalCameraEntry;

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

// Real video was written since `since`: a segment larger than
// kSmallSegmentMaxBytes modified at or after it.
bool frame_evidence_present(const std::vector<SegmentFile>& segments, UtcTime since);
// A capture without evidence whose whole seconds since spawning exceed two
// segment lengths has produced nothing for too long.
bool frame_gate_expired(UtcTime spawned_at, bool evidence, UtcTime now, std::uint32_t segment_secs);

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
