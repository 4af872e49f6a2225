#pragma once
// Capture records and the recorder baseline: two small JSON files in the data
// folder that outlive the station program.
//
// - The capture record of a segment folder names the video-tool process that
//   writes into it ("pv-capture-<16 hex>.json", the hex the FNV-1a 64 hash of
//   the folder's path text). After a crash the orphan sweep finds the record
//   and kills that process, but only when its command line shows it writing
//   this folder's segments.
// - The baseline ("pv-recorder-baseline.json") keeps the start of the newest
//   live segment, so the stall watchdog can tell a capture that writes nothing
//   from one that has just started.
//
// Both are compact JSON written through "<name>.json.tmp" and a rename, so a
// reader sees the old or the new record whole. The records have one writer
// each (the folder's recorder task, the status refresh); no lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "packvideo/dezizidado/recorder_state.hpp"

namespace plenwarth {

struct ChainCtx;

// The process writing a segment folder. JSON keys in this order; all three
// are required when read, other keys are skipped, a repeated key makes the
// record unreadable; the array form [pid, segments_dir, spawned_at] is read
// too. spawned_at is written with "Z" (a fraction only when not zero) and read
// with any RFC 3339 offset.
struct CapturePidRecord {
    std::uint32_t pid = 0;
    std::string segments_dir;
    UtcTime spawned_at;
    bool operator==(const CapturePidRecord&) const = default;
    static const rec::Schema<CapturePidRecord>& schema();
};

// "pv-capture-<hash>.json" for the folder (its path as UTF-8 text, invalid
// bytes replaced; a trailing slash makes another name).
std::string capture_pidfile_name(const std::filesystem::path& segments_dir);
// config_dir() / capture_pidfile_name(...).
std::filesystem::path capture_pidfile_path(const std::filesystem::path& segments_dir);

// Writes the folder's record. A failed write or rename is ignored (a later
// sweep then misses this capture); a record that cannot be serialised is
// logged as a warning and not written.
void save_capture_pid_record(const std::filesystem::path& segments_dir,
                             const CapturePidRecord& record);
// The folder's record; nothing when missing or unreadable in any way.
std::optional<CapturePidRecord> load_capture_pid_record(const std::filesystem::path& segments_dir);
// Removes the folder's record; failures are ignored.
void clear_capture_pid_record(const std::filesystem::path& segments_dir);

// Whether a command line is that of a capture writing this folder's segments:
// it holds the folder's path followed by "/seg-" (so "…/cam1" never matches a
// capture of "…/cam10", nor the root one of a camera folder). False for an
// absent or empty command line.
bool cmdline_owns_capture(const std::optional<std::string>& cmdline,
                          const std::filesystem::path& segments_dir);

// Ends the capture a crashed predecessor left writing this folder. Without a
// record: nothing. Pid 0, or a process already gone (a zombie included): the
// record is removed. A live process that is not a capture of this folder (its
// id reused): a warning, the record removed, no signal. Otherwise it is ended
// (end_capture: SIGINT to its group, 2 s of `clock`'s time, SIGKILL, up to
// 2 s more) through a descriptor held since before the command line was
// checked: gone gives an "ok" chain line, a warning and the record removed;
// still there gives a "fail" chain line, an error, and the record stays for
// the next sweep. Command lines are never logged (they hold camera
// passwords). Blocks the caller for up to about 4 s plus one "ps" run.
void sweep_capture_orphan(const std::filesystem::path& segments_dir, const ChainCtx& ctx,
                          const Clock& clock = *system_clock());

// The newest live segment start the recorder has seen.
struct RecorderBaseline {
    std::optional<UtcTime> last_live_segment_at;
    bool operator==(const RecorderBaseline&) const = default;
    static const rec::Schema<RecorderBaseline>& schema();
};

// The temporary sibling a state file of this area is written through before
// its rename: "<name>.json" -> "<name>.json.tmp" (the extension "json" made
// "json.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// config_dir() / "pv-recorder-baseline.json".
std::filesystem::path recorder_baseline_path();
// last_live_segment_at of the file; nothing when it is missing, unreadable,
// null or the key is absent.
std::optional<UtcTime> load_recorder_baseline(const std::filesystem::path& path);
// Writes {"last_live_segment_at": time or null} through "<name>.json.tmp".
// Errors: "录像基线序列化失败：…", "写录像基线失败：…", "录像基线落盘改名失败：…".
Status save_recorder_baseline(const std::filesystem::path& path, const RecorderBaseline& baseline);

// The later of two times; one when the other is missing.
std::optional<UtcTime> effective_segment_baseline(std::optional<UtcTime> a,
                                                  std::optional<UtcTime> b);

// Whether the capture of `generation` (0: none yet) is stalled: not when the
// generation is 0 or already reported (`stalled_generation`), not within
// `limit_secs` whole seconds of its start, not unless Recording; then when
// more than `limit_secs` whole seconds have passed since the baseline (or,
// without one, since the generation's start).
bool current_generation_stalled(std::uint64_t generation,
                                std::optional<std::uint64_t> stalled_generation,
                                UtcTime generation_started, RecorderState state,
                                std::optional<UtcTime> baseline, UtcTime now,
                                std::uint32_t limit_secs);

// The stall limit for a segment length: 4 segment lengths, at least 300 s.
std::uint32_t stall_limit_secs(std::uint32_t segment_secs);

}  // namespace plenwarth
