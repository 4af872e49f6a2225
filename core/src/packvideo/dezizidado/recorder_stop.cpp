/*
 * Ends one camera's recorder, settles whether its capture process is really gone, and keeps the
 * status figures that come from the camera folder. stop_recorder_confirmed takes the pid from the
 * handle, stops the task, then ends a child that outlived it, and leaves through confirmed_stop or
 * unconfirmed_stop. An unconfirmed stop puts a release debt on the handle, which
 * retry_release_debt works off in later calls. A stored pid may have passed to another process, so
 * it is signalled only once its command line shows that it writes this camera's folder.
 */
#include "packvideo/dezizidado/recorder_stop.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/path_text.hpp"
#include "base/time_units.hpp"
#include "base/utf8.hpp"
#include "config/dezizidado_section.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

// The stored id's process, when it still runs and writes this folder's
// segments. The command line is read between two probes through the same
// descriptor, so what it shows is that process's.
std::optional<ProcessRef> owned_capture(std::uint32_t pid, const fs::path& folder) {
    auto proc = ProcessRef::open(pid);
    if (!proc || proc->probe() == ProcessRef::State::Gone) return std::nullopt;
    if (!cmdline_owns_capture(process_cmdline(pid), folder)) return std::nullopt;
    // Still alive here means the id cannot have passed to another process while the command line
    // was read. Without this second probe, a reused id could be judged by the wrong command line.
    if (proc->probe() == ProcessRef::State::Gone) return std::nullopt;
    return proc;
}

// Holds no state: each call proves ownership afresh through owned_capture, so a pid that was right
// a moment ago is checked again before any signal.
class SystemCaptureControl final : public CaptureControl {
public:
    bool running(std::uint32_t pid, const fs::path& folder) override {
        return owned_capture(pid, folder).has_value();
    }
    // Empty when no process of this folder runs under the pid, which the caller takes as released.
    // Otherwise the result tells apart whether a kill was sent and whether the process was seen
    // gone.
    std::optional<CaptureEnd> end(std::uint32_t pid, const fs::path& folder,
                                  const Clock& clock) override {
        auto proc = owned_capture(pid, folder);
        if (!proc) return std::nullopt;
        return end_capture(*proc, clock);
    }
    // True means only that the signal went out, not that the process is dead. The whole group is
    // signalled because the capture runs in a process group of its own.
    bool kill(std::uint32_t pid, const fs::path& folder) override {
        auto proc = owned_capture(pid, folder);
        return proc && proc->signal_group(SIGKILL);
    }
};

// The caller's clock wins, then the handle's, then the system's. The result is a reference, so io
// and handle must outlive its use.
const Clock& clock_of(const RecorderStopIo& io, const DeziZidadoHandle& handle) {
    if (io.clock) return *io.clock;
    if (handle.clock()) return *handle.clock();
    return *system_clock();
}

CaptureControl& captures_of(const RecorderStopIo& io) {
    return io.captures != nullptr ? *io.captures : system_capture_control();
}

// The registry entry, the handle's pid and the folder's record of a capture
// known to be gone (each only while it still names that process).
void forget_capture(std::uint32_t pid, const fs::path& camera_dir, DeziZidadoHandle& handle) {
    unregister_capture_pid(pid);
    // A replacement recorder may already have stored its own pid and record here; comparing first
    // leaves those in place.
    if (handle.capture_pid() == pid) handle.set_capture_pid(std::nullopt);
    auto record = load_capture_pid_record(camera_dir);
    if (record && record->pid == pid) clear_capture_pid_record(camera_dir);
}

bool confirmed_stop(std::optional<std::uint32_t> pid, const fs::path& camera_dir,
                    std::string_view reason, DeziZidadoHandle& handle, const ChainCtx& ctx,
                    CaptureControl& captures) {
    if (pid) forget_capture(*pid, camera_dir, handle);
    auto debt = handle.release_debt();
    // A debt may name an older process than the one just stopped. If pid 200 is confirmed gone
    // while the debt names 100 and 100 still runs for this folder, the debt stays, yet this stop
    // counts as confirmed. A debt without a pid, or for the same pid, is cleared.
    if (debt && debt->pid && debt->pid != pid && captures.running(*debt->pid, camera_dir)) {
        spdlog::warn(
            "dezizidado: 本次停机释放已确证（ctx={}），但账面遗留跨代释放欠账（pid {}）仍存活，"
            "保留欠账待监督补杀续追，不随本次确证误清",
            reason, some_or_none(debt->pid));
    } else {
        handle.clear_release_debt();
    }
    chain_log("camera_release", ctx, std::nullopt, "ok", std::nullopt,
              fmt::format("停机释放已确证（ctx={}）", reason));
    return true;
}

bool unconfirmed_stop(std::optional<std::uint32_t> pid, bool joined, std::string_view reason,
                      DeziZidadoHandle& handle, const ChainCtx& ctx) {
    // The reason follows the task, not the child: a task that did not finish gives
    // task_stop_timeout even when the kill was unconfirmed too.
    const std::string debt_reason = joined ? "kill_unconfirmed" : "task_stop_timeout";
    handle.note_release_debt(pid, debt_reason);
    chain_log("camera_release", ctx, std::nullopt, "fail", "camera_release_failed",
              fmt::format("停机释放未确证（ctx={}，子因 {}，pid {}），已落释放欠账", reason,
                          debt_reason, pid ? std::to_string(*pid) : std::string("-")));
    spdlog::error(
        "dezizidado: 停机释放未确证（{}，子因 {}，pid {}），已落释放欠账——状态将如实上报 "
        "camera_release_failed，监督层持续补杀",
        reason, debt_reason, some_or_none(pid));
    return false;
}

// Reloads the handle's preview from the folder's "snapshot.jpg" when the file
// is newer than the preview held. The file is read with no lock held.
void reload_preview(const fs::path& camera_dir, DeziZidadoHandle& handle) {
    const fs::path file = camera_dir / "snapshot.jpg";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    // The time is taken before the bytes. If the file is replaced in between, the newer picture is
    // kept under the older time and the next refresh reads it again; the other order could hold an
    // old picture as current.
    const UtcTime modified = mtime_of(st);
    auto held = handle.snapshot_cache();
    if (held && held->captured_at >= modified) return;
    auto bytes = read_file(file);
    // An empty file is no picture: the preview held stays.
    if (!bytes || bytes->empty()) return;
    handle.set_snapshot_cache(SnapshotPicture{std::move(*bytes), modified});
}

// Deletes the stubs straight in `folder`; returns how many went.
unsigned sweep_folder(const fs::path& folder) {
    unsigned deleted = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = path_text(it->path().filename());
        if (!name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
        // The entry itself: a symbolic link is not a segment, whatever it names.
        std::error_code meta;
        const auto status = it->symlink_status(meta);
        if (meta || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(meta);
        // A file of exactly kSmallSegmentMaxBytes still counts as a stub.
        if (meta || size > kSmallSegmentMaxBytes) continue;
        std::error_code gone;
        // remove returns false for a file that has already vanished, so only files deleted here
        // are counted.
        if (fs::remove(it->path(), gone) && !gone) ++deleted;
    }
    return deleted;
}

}  // namespace

CaptureControl& system_capture_control() {
    static SystemCaptureControl control;
    return control;
}

// Returns true when the capture is confirmed released. Blocks for up to kRecorderTaskStopWait on
// the task, and then for as long as ending a surviving child takes.
bool stop_recorder_confirmed(StoppableTask task, const fs::path& camera_dir,
                             std::string_view reason,
                             const std::shared_ptr<DeziZidadoHandle>& handle, const ChainCtx& ctx,
                             const RecorderStopIo& io) {
    const Clock& clock = clock_of(io, *handle);
    CaptureControl& captures = captures_of(io);
    // Read before the stop is requested, because the handle's pid can change while the task ends
    // and the steps below need the process that was running at this point.
    const std::optional<std::uint32_t> pid = handle->capture_pid();

    task.request_stop();
    const bool joined = task.wait_finished(clock, kRecorderTaskStopWait);
    // An unfinished task is let go here, still asked to stop.
    task = StoppableTask{};

    // With no pid there is no process to probe, so the task having finished is the only evidence.
    if (!pid) {
        return joined ? confirmed_stop(pid, camera_dir, reason, *handle, ctx, captures)
                      : unconfirmed_stop(pid, joined, reason, *handle, ctx);
    }
    auto end = captures.end(*pid, camera_dir, clock);
    // Nothing left to end counts as released, even when the task itself did not finish in time.
    if (!end) return confirmed_stop(pid, camera_dir, reason, *handle, ctx, captures);
    spdlog::warn("dezizidado: 停机确证（{}）采集 pid {} 未随任务退出，直杀发出＝{}，确证死亡＝{}",
                 reason, *pid, end->sent, end->gone);
    return end->gone ? confirmed_stop(pid, camera_dir, reason, *handle, ctx, captures)
                     : unconfirmed_stop(pid, joined, reason, *handle, ctx);
}

// Run this after the recorders have stopped: a segment just begun is also small and would be
// deleted. Subfolders are swept one by one because sweep_folder does not descend.
void sweep_stop_stub_segments(const DeziZidadoSection& section) {
    const fs::path root = section.resolved_segments_dir();
    unsigned deleted = sweep_folder(root);
    if (!section.cameras.empty()) {
        for (const auto& entry : effective_cameras(section))
            deleted += sweep_folder(root / segment_subdir(entry));
    }
    spdlog::info("dezizidado: 停机收尾删除 {} 个在写残段", deleted);
}

std::vector<SegmentFile> refresh_status_from_disk(const fs::path& camera_dir,
                                                  const DeziZidadoSection& section,
                                                  const std::shared_ptr<DeziZidadoHandle>& handle,
                                                  const RecorderStopIo& io) {
    const Clock& clock = clock_of(io, *handle);
    auto live = live_segments(scan_segments(camera_dir), clock.now(), section.segment_seconds);

    // Disk use as retention counts it: the live segments of the whole root,
    // as the round's own scan of it last found them.
    const auto root = handle->segments_root();
    // Stays empty when the camera folder lies under a separate root whose usage has not been
    // stored yet. The status then keeps its earlier figure instead of dropping to this one
    // camera's share.
    std::optional<std::uint64_t> used;
    if (root && *root != camera_dir) {
        if (const auto usage = handle->root_usage()) used = usage->bytes;
    } else {
        used = total_size(live);
    }
    const std::uint64_t cap = retention_cap_bytes(section.disk_cap_gb);
    // The list is sorted by start, so the last entry is the newest. With no live segment,
    // last_segment_at keeps its old value.
    const std::optional<UtcTime> newest =
        live.empty() ? std::nullopt : std::optional<UtcTime>(live.back().start);
    const UtcTime now = clock.now();
    handle->update_status([&](RecorderStatus& status) {
        if (used) status.disk_used_bytes = *used;
        status.disk_cap_bytes = cap;
        if (newest) status.last_segment_at = newest;
        status.updated_at = now;
    });

    if (newest && handle->advance_segment_baseline(*newest)) {
        auto saved = save_recorder_baseline(recorder_baseline_path(), RecorderBaseline{newest});
        if (!saved) spdlog::warn("dezizidado: 录像基线落盘失败（下轮刷新重试）：{}", saved.error());
    }
    reload_preview(camera_dir, *handle);
    return live;
}

// Takes the scan of the whole root and stores the total that refresh_status_from_disk reads back
// for each camera folder below it. Without a root set, the status figure is left to that function.
void store_root_usage(DeziZidadoHandle& handle, const std::vector<SegmentFile>& scanned,
                      UtcTime now, std::uint32_t segment_seconds) {
    const auto used = total_size(live_segments(scanned, now, segment_seconds));
    handle.set_root_usage(used);
    if (handle.segments_root())
        handle.update_status([&](RecorderStatus& status) { status.disk_used_bytes = used; });
}

// One step per call, without waiting: a live process is killed and the debt kept, and only a later
// call that finds it gone clears the debt. A debt without a pid is left alone here; a confirmed
// stop clears it.
void retry_release_debt(const std::shared_ptr<DeziZidadoHandle>& handle, const fs::path& camera_dir,
                        const ChainCtx& ctx, const RecorderStopIo& io) {
    auto debt = handle->release_debt();
    if (!debt || !debt->pid) return;
    const std::uint32_t pid = *debt->pid;
    CaptureControl& captures = captures_of(io);
    if (captures.running(pid, camera_dir)) {
        const bool sent = captures.kill(pid, camera_dir);
        handle->note_release_debt(pid, "kill_unconfirmed");
        // debt was read before the note above, so one is added for this attempt: 2 stored attempts
        // are logged as the 3rd.
        spdlog::warn("dezizidado: 释放欠账补杀（pid {}，直杀发出＝{}，第 {} 次尝试）", pid, sent,
                     debt->attempts + 1);
        return;
    }
    unregister_capture_pid(pid);
    auto record = load_capture_pid_record(camera_dir);
    if (record && record->pid == pid) clear_capture_pid_record(camera_dir);
    handle->clear_release_debt();
    chain_log("camera_release", ctx, std::nullopt, "ok", std::nullopt,
              fmt::format("释放欠账补杀后确证销账（pid {}）", pid));
    spdlog::info("dezizidado: 释放欠账已确证销账（pid {} 确认退出）", pid);
}

}  // namespace plenwarth
