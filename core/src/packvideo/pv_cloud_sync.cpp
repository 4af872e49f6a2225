#include "packvideo/pv_cloud_sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/log_field.hpp"
#include "packvideo/dezizidado.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado_section.hpp"
#include "packvideo/pv_keyframes.hpp"
#include "packvideo/pv_segment_sync.hpp"

namespace plenwarth {

namespace {

// How long a quiet tick's chain line waits for the next one.
constexpr std::int64_t kTickLineEverySecs = 300;

// The last due chain line of the tick and its time, process-wide.
struct TickLogState {
    std::mutex mutex;
    std::optional<std::pair<TickLine, std::int64_t>> last;  // guarded by mutex
};

TickLogState& tick_log_state() {
    static TickLogState state;
    return state;
}

}  // namespace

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

CloudSync::CloudSync(cloud::PvClient client, std::string hub_id,
                     std::optional<cloud::MachineApi> api)
    : client_(std::move(client)), hub_id_(std::move(hub_id)), api_(std::move(api)) {}

CloudSync CloudSync::create(const CloudSection& section, const std::optional<std::string>& brand) {
    // The ticks and the status beacon make a worker for every turn; their
    // table requests share one pool, so a turn goes out on the connection an
    // earlier one left instead of opening its own. Never destroyed: a tick
    // let go may still run at exit.
    static const auto* const kept = new HttpClient();
    return CloudSync(cloud::PvClient::create(section.supabase_url, section.supabase_anon_key,
                                             section.organization_id)
                         .with_http(*kept),
                     section.hub_row_id.value_or(std::string{}),
                     cloud::MachineApi::from_cloud(section, brand));
}

const std::string& CloudSync::org_id() const { return client_.org_id(); }

void CloudSync::tick(const DeziZidadoSection& section,
                     const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) const {
    auto& h = *handle;
    const Clock& clock = *h.clock();
    // 1, 3: one scan of the whole root for the tick's own lists.
    const auto segments_root = section.resolved_segments_dir();
    const auto scanned = scan_segments(segments_root);
    const auto tick_time = clock.now();
    // 2.
    sweep_stub_segments(scanned, tick_time, section.segment_seconds);
    const auto live = live_segments(scanned, tick_time, section.segment_seconds);
    auto outbox = load_reconcile_outbox(reconcile_outbox_path());
    if (outbox.settle_deleting(segments_root)) {
        if (auto saved = save_reconcile_outbox(reconcile_outbox_path(), outbox); !saved)
            spdlog::warn("dezizidado: 删片对账待办落盘失败（下轮 full 全集对账兜底）：{}",
                         saved.error());
    }

    // 4: the handle's view of its own folder (the root with one camera).
    (void)refresh_status_from_disk(h.segments_dir(), section, handle);
    if (stop.stop_requested()) return;

    // 5, 6.
    const auto catalogue = sync_segment_catalogue(*this, section, h, live, stop);
    const std::uint64_t registered = catalogue.registered;
    if (!live.empty() && catalogue.all_accepted) h.set_sync_watermark(clock.now());
    if (stop.stop_requested()) return;
    // 7-10.
    if (apply_retention(*this, section, h, scanned, tick_time, live, outbox, stop))
        (void)refresh_status_from_disk(h.segments_dir(), section, handle);

    // 11.
    auto status =
        write_recorder_status(section, handle, cloud_gate_from(h.cloud_desired()), true, stop);
    if (!status) spdlog::warn("dezizidado: 录像机状态同步失败（下轮重试）：{}", status.error());

    // 12-16.
    if (stop.stop_requested()) return;
    upsert_camera_statuses(handle, stop);
    if (stop.stop_requested()) return;
    process_fetch_sessions(handle, stop);
    if (stop.stop_requested()) return;
    process_keyframes(section, handle, segments_root, stop);
    if (stop.stop_requested()) return;
    process_check_plans(section, handle, segments_root, stop);
    if (stop.stop_requested()) return;
    process_b3_sessions(section, handle, segments_root, stop);
    // 17.
    if (stop.stop_requested()) return;
    flush_reconcile(section, outbox, clock, stop);

    // 18.
    const TickLine line{registered, pending_segment_count(live, h.sync_watermark()),
                        status.has_value()};
    const auto secs = std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch());
    if (!tick_line_due(line, secs.count())) return;
    spdlog::info(
        "pv-chain step=tick org_id={} hub_row_id={} registered={} pending={} status_write={} "
        "result={} reason_code={}",
        log_field(org_id()), log_field(hub_id_), line.registered, line.pending, line.status_written,
        line.status_written ? "ok" : "fail", line.status_written ? "ok" : "status_write_failed");
}

}  // namespace plenwarth
