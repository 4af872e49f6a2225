/*
 * Runs the periodic cloud work of the packing-video side as blocking steps in a fixed order. tick
 * takes one scan of the segments root and feeds it through cleanup, catalogue, retention, status
 * rows, session work and the delete reconcile, while tick_retrieval runs only the camera rows and
 * the fetch and b3 sessions. Both check the stop token between steps and return early once it is
 * set. The process-wide state here serves only to keep repeated log lines down.
 */
#include "packvideo/cloud/tick.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/log_field.hpp"
#include "logging/last_logged.hpp"
#include "packvideo/cloud/b3_sessions.hpp"
#include "packvideo/cloud/check_plans.hpp"
#include "packvideo/cloud/fetch_sessions.hpp"
#include "packvideo/cloud/keyframes.hpp"
#include "packvideo/cloud/segment_sync.hpp"
#include "packvideo/cloud/status_rows.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

namespace {

// How long a quiet tick's chain line waits for the next one.
constexpr std::int64_t kTickLineEverySecs = 300;

// The last due chain line of the tick and its time, process-wide.
struct TickLogState {
    // Held over both the comparison and the store in tick_line_due, so two callers with the same
    // line cannot both find it due.
    std::mutex mutex;
    std::optional<std::pair<TickLine, std::int64_t>> last;  // guarded by mutex
};

TickLogState& tick_log_state() {
    static TickLogState state;
    return state;
}

// The number of camera statuses the last retrieval chain line reported,
// shared by every retrieval tick of the process.
LastLogged& last_retrieval_n() {
    static LastLogged last;
    return last;
}

}  // namespace

// A line logged at second 1000 stays quiet at 1200 if unchanged and is due again at 1300, while a
// changed line is due at once. Only a due call stores the time, so quiet ticks do not push the
// next line back.
bool tick_line_due(const TickLine& line, std::int64_t now_secs) {
    auto& s = tick_log_state();
    std::lock_guard lock(s.mutex);
    const bool due =
        !s.last || s.last->first != line || now_secs - s.last->second >= kTickLineEverySecs;
    if (due) s.last = std::pair{line, now_secs};
    return due;
}

void reset_tick_line_for_testing() {
    auto& s = tick_log_state();
    std::lock_guard lock(s.mutex);
    s.last.reset();
}

void tick(const PvCloudContext& ctx, const DeziZidadoSection& section,
          const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) {
    auto& h = *handle;
    const Clock& clock = *h.clock();
    // 1, 3: one scan of the whole root for the tick's own lists.
    const auto segments_root = section.resolved_segments_dir();
    const auto scanned = scan_segments(segments_root);
    // This one instant judges stubs, live segments and retention alike, so a file cannot change
    // class between those steps just because time passed.
    const auto tick_time = clock.now();
    // 2.
    sweep_stub_segments(scanned, tick_time, section.segment_seconds);
    const auto live = live_segments(scanned, tick_time, section.segment_seconds);
    h.set_root_usage(total_size(live));
    auto outbox = load_reconcile_outbox(reconcile_outbox_path());
    // The outbox is written back only when settling changed it. A failed save does not end the
    // tick: the settled copy in memory is still used by the steps below.
    if (outbox.settle_deleting(segments_root)) {
        if (auto saved = save_reconcile_outbox(reconcile_outbox_path(), outbox); !saved)
            spdlog::warn("dezizidado: 删片对账待办落盘失败（下轮 full 全集对账兜底）：{}",
                         saved.error());
    }

    // 4: the handle's view of its own folder (the root with one camera).
    (void)refresh_status_from_disk(h.segments_dir(), section, handle);
    if (stop.stop_requested()) return;

    // 5, 6.
    const auto catalogue = sync_segment_catalogue(ctx, section, h, live, stop);
    const std::uint64_t registered = catalogue.registered;
    // The watermark moves only when every batch was accepted. With two batches and one refused,
    // registered counts the accepted rows but the watermark stays, so pending is still measured
    // from the old one. This has to come before write_recorder_status, which reads the watermark
    // for its pending count.
    if (!live.empty() && catalogue.all_accepted) h.set_sync_watermark(clock.now());
    if (stop.stop_requested()) return;
    // 7-10.
    if (apply_retention(ctx, section, h, scanned, tick_time, live, outbox, stop))
        (void)refresh_status_from_disk(h.segments_dir(), section, handle);

    // 11.
    auto status =
        write_recorder_status(ctx, section, handle, cloud_gate_from(h.cloud_desired()), true, stop);
    // A failed status write does not stop the later steps; it is kept and turns the chain line's
    // result into "fail".
    if (!status) spdlog::warn("dezizidado: 录像机状态同步失败（下轮重试）：{}", status.error());

    // 12-16.
    if (stop.stop_requested()) return;
    upsert_camera_statuses(ctx, handle, stop);
    if (stop.stop_requested()) return;
    process_fetch_sessions(ctx, handle, stop);
    if (stop.stop_requested()) return;
    process_keyframes(ctx, section, handle, segments_root, stop);
    if (stop.stop_requested()) return;
    process_check_plans(ctx, section, handle, segments_root, stop);
    if (stop.stop_requested()) return;
    process_b3_sessions(ctx, section, handle, segments_root, stop);
    // 17.
    if (stop.stop_requested()) return;
    // A stop before this point loses no removed names, because apply_retention has already saved
    // them in the outbox file, which the next tick loads.
    flush_reconcile(ctx, section, outbox, clock, stop);

    // 18.
    const TickLine line{registered, pending_segment_count(live, h.sync_watermark()),
                        status.has_value()};
    const auto secs = std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch());
    // Asking also records the line, so this is called once per tick. A tick that was stopped
    // earlier never gets here and leaves the record alone.
    if (!tick_line_due(line, secs.count())) return;
    spdlog::info(
        "pv-chain step=tick org_id={} hub_row_id={} registered={} pending={} status_write={} "
        "result={} reason_code={}",
        log_field(ctx.org_id()), log_field(ctx.hub_id), line.registered, line.pending,
        line.status_written, line.status_written ? "ok" : "fail",
        line.status_written ? "ok" : "status_write_failed");
}

void reset_retrieval_line_for_testing() { last_retrieval_n().reset(); }

void tick_retrieval(const PvCloudContext& ctx, const DeziZidadoSection& section,
                    const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) {
    const auto segments_root = section.resolved_segments_dir();
    // The count alone decides whether the line is logged: going from 2 cameras to 3 logs, while a
    // swap of one camera for another does not.
    const auto n = handle->camera_statuses().size();
    // Says that a retrieval tick began, not how its steps went.
    if (last_retrieval_n().changed(std::to_string(n)))
        spdlog::info(
            "pv-chain step=retrieval_tick org_id={} hub_row_id={} camera_statuses={} result=ok "
            "reason_code=ok",
            log_field(ctx.org_id()), log_field(ctx.hub_id), n);
    if (stop.stop_requested()) return;
    upsert_camera_statuses(ctx, handle, stop);
    if (stop.stop_requested()) return;
    process_fetch_sessions(ctx, handle, stop);
    if (stop.stop_requested()) return;
    process_b3_sessions(ctx, section, handle, segments_root, stop);
}

}  // namespace plenwarth
