#pragma once
// The recorder's segment files as other areas read and write them: the
// vision ingest writes its own ring of segments the same way, the freeze
// joins them, and the cloud measure-request run takes a still frame from
// them. Declared here: the layout and names of the files, their listing, the
// stub test, a segment's end, the names a new capture writes under, the frame
// pick and the camera of a segment; and of the video tool, the segment output pattern, the
// one-frame cut, the concat list of a join and the reader of a child's
// standard error.
//
// Layout: the segments root holds one subfolder per configured camera (its
// segment_subdir) with the files "seg-%Y%m%dT%H%M%S.mp4" named after the
// segment's local start time; files straight in the root (the one-camera
// layout) are listed too. A name written when the plain one was already taken
// carries a suffix, "seg-%Y%m%dT%H%M%S-N.mp4" with N >= 2 (a clock set back, or
// the repeated hour of a fall-back change, would otherwise truncate a segment).
//
// The code: the files, their listing, the name suffix and the frame pick in
// dezizidado/segments.cpp; the name and output patterns and the one-frame cut
// in dezizidado/cmdline.cpp; the concat list in cloud/b3_bundle.cpp; the standard
// error reader in dezizidado/recorder.cpp. This header includes no header of
// its area, so the inner headers that declare the rest of those sources
// include it (tools/check_areas.py, LOW_FACES).
//
// Every function but StderrReader is plain and synchronous: no state, no
// lock, no log; the current time is always the caller's. Lists made by
// scan_segments() are sorted by start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/result.hpp"

namespace plenwarth {

struct DeziZidadoSection;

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

// Small (size <= kSmallSegmentMaxBytes) and unchanged for more than
// `age_secs` whole seconds.
bool is_stub_segment(const SegmentFile& segment, UtcTime now, std::uint32_t age_secs);
// Copies of the segments that are not stubs, in list order.
std::vector<SegmentFile> live_segments(const std::vector<SegmentFile>& segments, UtcTime now,
                                       std::uint32_t age_secs);
// The summed size of the segments.
std::uint64_t total_size(const std::vector<SegmentFile>& segments);

// The end of a segment: the next one's start; without a next, start +
// `segment_secs`, cut back to `modified` when that lies strictly between.
UtcTime infer_end(const SegmentFile& segment, const SegmentFile* next, std::uint32_t segment_secs);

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

// The cloud camera of a catalogued segment. A name "<subfolder>/<file>": the
// camera id of the first effective camera whose segment_subdir is that
// subfolder (absent when it has none, or no camera maps there). A bare name
// (the root): the legacy camera id when not blank (as stored), else the first
// effective camera's id.
std::optional<std::string> segment_camera_id(const DeziZidadoSection& section,
                                             std::string_view name);

// ---- the video tool ---------------------------------------------------------

// The tool's strftime name of a segment file (local time of its start).
inline constexpr std::string_view kSegmentNamePattern = "seg-%Y%m%dT%H%M%S.mp4";

// The segment file name pattern: kSegmentNamePattern, or with a suffix N of
// 2 or more "seg-%Y%m%dT%H%M%S-N.mp4". The segment muxer truncates a file it
// names again, so a recorder whose plain names could come round again (the
// clock set back, a daylight-saving fall-back) switches to a suffix no file
// of the folder carries. A suffix below 2 gives the plain pattern.
std::string segment_name_pattern(std::optional<unsigned> suffix = std::nullopt);

// The camera's segment folder joined with segment_name_pattern, as UTF-8
// text (bytes that are not UTF-8 replaced).
std::string segment_output_pattern(const std::filesystem::path& segment_dir,
                                   std::optional<unsigned> suffix = std::nullopt);

// One JPEG frame of a segment, 960 wide: at `offset_seconds` into it ("-ss"
// with the shortest decimal text, never an exponent), or without an offset 2 s
// before its end ("-sseof" "-2").
std::vector<std::string> frame_ffmpeg_args(const std::filesystem::path& segment,
                                           const std::filesystem::path& output,
                                           std::optional<double> offset_seconds);

// Why a concat list was not written: a path holding a line end.
inline constexpr std::string_view kConcatListLineEnd = "片段路径含换行符，不能写入拼接清单";

// One line "file '<path>'\n" per path, in order; the path made absolute
// (against the current folder: the tool reads relative entries against the
// list's folder), as UTF-8 text (bad bytes replaced by U+FFFD) with each "'"
// written "'\''". Empty for no path. kConcatListLineEnd when a path holds a
// carriage return or a line feed.
Result<std::string> concat_list_content(const std::vector<std::filesystem::path>& paths);

// Lines kept of a child's standard error.
inline constexpr std::size_t kStderrTailLines = 40;
// A line without a line feed is cut here (the rest up to the next line feed
// is dropped), so a child that never ends its line cannot grow the tail.
inline constexpr std::size_t kStderrLineMaxBytes = 8192;

// Reads `fd` until end of stream, a read error or `abandon`, keeping the last
// kStderrTailLines lines (invalid UTF-8 replaced, trailing white space
// removed) in `tail`, which the caller reads once the reader is done.
// Polls, so an abandon is seen within ~100 ms even when the pipe stays open.
void read_stderr_tail(int fd, std::vector<std::string>& tail, const std::stop_token& abandon);

// The standard-error reader of one child: read_stderr_tail on a thread of its
// own, notifying `ended` (when given) at the end of the stream.
class StderrReader {
public:
    StderrReader(int fd, std::shared_ptr<Notify> ended);
    StderrReader(const StderrReader&) = delete;
    StderrReader& operator=(const StderrReader&) = delete;
    ~StderrReader();

    // Waits at most `limit` for the end of stream, then stops the reader and
    // returns the lines it kept.
    std::vector<std::string> finish(std::chrono::milliseconds limit);

private:
    std::vector<std::string> tail_;  // written by the reader only until joined
    std::future<void> done_;
    std::jthread thread_;
};

}  // namespace plenwarth
