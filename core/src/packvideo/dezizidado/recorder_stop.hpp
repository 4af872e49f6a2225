#pragma once
// Around the recorder task of one camera: the confirmed stop, the sweep of
// the stubs a stopped capture leaves, the periodic look at the camera folder,
// and the retry of a release that could not be confirmed.
//
// - stop_recorder_confirmed(): the supervisor's one way to stop a recorder.
//   It stops the task, then makes sure the capture process (the video tool
//   holding the camera) is gone; when it cannot be sure, it notes a release
//   debt in the camera's handle, which retry_release_debt() then works off
//   round after round.
// - sweep_stop_stub_segments(): after a confirmed stop only, deletes the
//   small "seg-*.mp4" files (at most 4095 bytes) left in the segment folders.
// - refresh_status_from_disk(): every few seconds from the recorder: disk use,
//   cap and newest segment into the status, the persistent segment baseline
//   moved forward, the preview reloaded from "snapshot.jpg".
//
// A capture is reached by its stored process id only through the ownership
// check (CaptureControl): the process must still run (a zombie counts as
// gone) and its command line must write this folder's segments ("<folder>/
// seg-"); a process failing the check counts as gone, since its id may have
// been reused. A capture is ended gracefully: SIGINT to its group, 2 s, then
// SIGKILL (logging/procutil end_capture), so its last segment keeps its index.
//
// Every operation blocks its caller (file work, process waits): call from the
// supervisor's or the recorder's own thread, never from an event loop. Each
// takes the handle's locks one at a time and holds none across a wait; none
// fails its caller.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/stoppable_task.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

struct ChainCtx;
struct DeziZidadoSection;
class DeziZidadoHandle;

// How the stop and the debt retry reach a capture process by a stored id.
// The system one checks ownership through a pidfd (logging/procutil
// ProcessRef) and the command line (cmdline_owns_capture), and signals
// through that same descriptor, so a signal never reaches a process that
// took the id later. Tests replace it for captures that survive a kill.
class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    // Whether `pid` is a running capture writing `folder`'s segments.
    virtual bool running(std::uint32_t pid, const std::filesystem::path& folder) = 0;
    // Ends it (end_capture: SIGINT to its group, kCaptureGrace on `clock`,
    // SIGKILL, up to kCaptureKillConfirm to see it gone). Nothing when the
    // ownership check fails (it counts as gone).
    virtual std::optional<CaptureEnd> end(std::uint32_t pid, const std::filesystem::path& folder,
                                          const Clock& clock) = 0;
    // SIGKILL to its group without waiting; true when delivered. False when
    // the ownership check fails.
    virtual bool kill(std::uint32_t pid, const std::filesystem::path& folder) = 0;
};

// The real processes. Lives for the whole program; thread-safe.
CaptureControl& system_capture_control();

// The seams of these operations.
struct RecorderStopIo {
    std::shared_ptr<Clock> clock;        // null: the handle's clock
    CaptureControl* captures = nullptr;  // null: system_capture_control()
};

// How long a stopped recorder task gets to end before the stop goes on
// without it.
inline constexpr std::chrono::seconds kRecorderTaskStopWait{3};

// Stops the recorder `task` (consumed: asked to stop and waited for at most
// kRecorderTaskStopWait, then let go), then confirms that the capture whose
// id the handle held on entry is gone, ending it when it still runs. True
// when the capture is confirmed gone (or there was none and the task ended):
// the registry entry, the handle's capture pid and the folder's capture
// record of that process are removed, the handle's release debt cleared
// (unless it names another process that still runs), and a "camera_release"
// "ok" chain line written. False when a release debt was noted instead
// ("kill_unconfirmed" when the task ended, "task_stop_timeout" when not),
// with a "fail" chain line and an error line; the pid and record then stay
// for retry_release_debt(). `reason` is for the log lines only. Blocks for up
// to 3 s plus about 4 s per capture that must be ended.
bool stop_recorder_confirmed(StoppableTask task, const std::filesystem::path& camera_dir,
                             std::string_view reason,
                             const std::shared_ptr<DeziZidadoHandle>& handle, const ChainCtx& ctx,
                             const RecorderStopIo& io = {});

// Deletes every regular file named "seg-*.mp4" of at most kSmallSegmentMaxBytes
// (4095) bytes, whatever its age, in the segments root and, when the
// section's cameras list is not empty, in each camera's folder under it (one
// level: deeper folders and other files such as "snapshot.jpg" are never
// touched). Unreadable folders, entries and failed deletions are skipped; an
// info line tells how many were deleted. `section` is the base section, not
// a camera's copy. Run only after a confirmed stop: a file still being
// written would go too.
void sweep_stop_stub_segments(const DeziZidadoSection& section);

// Looks at the camera folder: its live segments (scan_segments, then
// live_segments with the section's segment_seconds; sorted by start) give
// last_segment_at (the newest start; kept when there is none) and
// updated_at (now, always); disk_used_bytes is the handle's stored root
// usage while it has a segments root other than the camera folder (kept as
// it is while none is stored), else the sum of the camera folder's live
// segments; disk_cap_bytes is retention_cap_bytes(). The root itself is never
// scanned here. The newest start moves the handle's segment
// baseline forward and, when it moved, is saved to recorder_baseline_path()
// (a failed save is logged and retried at the next advance). Then the
// preview is reloaded from "snapshot.jpg" unless the handle's preview is at
// least as new. Returns the live segments.
std::vector<SegmentFile> refresh_status_from_disk(const std::filesystem::path& camera_dir,
                                                  const DeziZidadoSection& section,
                                                  const std::shared_ptr<DeziZidadoHandle>& handle,
                                                  const RecorderStopIo& io = {});

// Stores on the handle the summed size of the live segments among `scanned`
// (a scan of the whole segments root at `now`), and makes it the status's
// disk_used_bytes when the handle has a segments root.
void store_root_usage(DeziZidadoHandle& handle, const std::vector<SegmentFile>& scanned,
                      UtcTime now, std::uint32_t segment_seconds);

// One retry of the handle's release debt (the supervisor, every round, per
// handle holding one). No debt, or a debt without a process id: nothing.
// The debt's process still running (ownership check against `camera_dir`):
// SIGKILL again, one more attempt noted, a warning; the next round looks
// again. Gone (or no longer a capture of this folder): the registry entry
// and the folder's record naming that process are removed, the debt
// cleared, an "ok" chain line and an info line written.
void retry_release_debt(const std::shared_ptr<DeziZidadoHandle>& handle,
                        const std::filesystem::path& camera_dir, const ChainCtx& ctx,
                        const RecorderStopIo& io = {});

}  // namespace plenwarth
