#include "packvideo/pv_standalone/supervisor.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/json_access.hpp"
#include "base/stop_wait.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "logging/env.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado/records.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "packvideo/pv_standalone/intake.hpp"
#include "packvideo/pv_standalone/pairing.hpp"
#include "packvideo/pv_standalone/pairing_local.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/windows_table.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool holds_files(const LocalSegment& s) {
    if (s.local_file_expired) return false;
    switch (s.state) {
        case LocalSegState::Open:
        case LocalSegState::PendingBind:
        case LocalSegState::Bound:
        case LocalSegState::Abnormal: return true;
        case LocalSegState::Split:
        case LocalSegState::Merged: return false;
    }
    return false;
}

std::string_view bare_name(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string standalone_recorder_fingerprint(const DeziZidadoSection& s) {
    return fmt::format("standalone|{}|{}|{}|{}x{}@{}|cap{}|ring{}|seg{}", s.source_type, s.device,
                       s.camera_id.value_or(""), s.width, s.height, s.fps, s.disk_cap_gb,
                       s.ring_hours, s.segment_seconds);
}

DeziZidadoSection standalone_recorder_section(const DeziZidadoSection& section) {
    const auto cameras = effective_cameras(section);
    if (cameras.empty()) return section;
    auto out = overlaid_section(cameras.front(), section);
    out.segments_dir = camera_segments_dir(section, cameras.front()).string();
    return out;
}

HeldNames held_file_names(const LocalIndex& index) {
    HeldNames names;
    for (const auto& s : index.segments)
        if (holds_files(s)) names.insert(s.file_names.begin(), s.file_names.end());
    return names;
}

ProtectedSet protected_segments(const HeldNames& names, const std::vector<SegmentFile>& listed) {
    ProtectedSet out;
    if (names.empty()) return out;
    for (const auto& seg : listed)
        if (names.contains(seg.name) || names.contains(bare_name(seg.name))) out.insert(seg.name);
    return out;
}

ProtectedSet protected_segments(const LocalIndex& index, const std::vector<SegmentFile>& listed) {
    return protected_segments(held_file_names(index), listed);
}

std::string window_query(std::string_view hub_row_id, UtcTime now) {
    return cloud::RestQuery()
        .eq("hub_id", hub_row_id)
        .gte("started_at", format_rfc3339_offset(now - std::chrono::seconds{86'400}))
        .lt("started_at", format_rfc3339_offset(now))
        .select("id,started_at,tracking_id,status")
        .order("started_at")
        .limit(500)
        .str();
}

std::size_t attach_windows(LocalIndex& index, const json& rows) {
    if (!rows.is_array()) return 0;
    std::size_t attached = 0;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto* id = json_access::text_ref(row, "id");
        const auto* started_text = json_access::text_ref(row, "started_at");
        if (!id || id->empty() || !started_text) continue;
        const auto started = parse_rfc3339(*started_text);
        if (!started) continue;
        const auto it =
            std::find_if(index.segments.begin(), index.segments.end(), [&](const auto& s) {
                if (s.cloud_window_id) return false;
                const auto d =
                    std::chrono::duration_cast<std::chrono::seconds>(*started - s.started_at);
                return d.count() > -3 && d.count() < 3;
            });
        if (it == index.segments.end()) continue;
        it->cloud_window_id = *id;
        const auto* tracking = json_access::text_ref(row, "tracking_id");
        if (tracking && !tracking->empty() && it->state == LocalSegState::PendingBind) {
            it->tracking_id = *tracking;
            it->state = LocalSegState::Bound;
        }
        ++attached;
    }
    return attached;
}

std::uint64_t copies_cap_bytes(std::uint64_t disk_cap_gb) {
    return retention_cap_bytes(disk_cap_gb) / 4;
}

namespace {

// A failure of the exchange itself (no answer, a time-out) or an answer that
// says the service cannot serve now (a 5xx, 408, 429) or takes no request
// with this key (401): by itself the answer says nothing of the event that
// met it, only the next event's answer tells an outage from the event's own
// failure.
bool service_unavailable(std::string_view error) {
    for (const std::string_view prefix : {"HTTP 请求失败", "读取响应失败", "Supabase 5",
                                          "Supabase 401 ", "Supabase 408 ", "Supabase 429 "})
        if (error.starts_with(prefix)) return true;
    return false;
}

}  // namespace

StandaloneSupervisor::StandaloneSupervisor(StandaloneDeps deps)
    : deps_(std::move(deps)), last_cloud_(deps_.clock->mono() - kCloudPeriod) {}

StandaloneSupervisor::~StandaloneSupervisor() {
    finish_cloud_part();
    if (recorder_) recorder_->task.request_stop();
}

bool StandaloneSupervisor::wait_cloud_idle(std::chrono::nanoseconds timeout) const {
    return cloud_.wait_finished(*system_clock(), timeout);
}

bool StandaloneSupervisor::wait_recorder_ended(std::chrono::nanoseconds timeout) const {
    return !recorder_ || recorder_->task.wait_finished(*system_clock(), timeout);
}

// The cloud part's body uses this object: it must have ended before the
// object goes. Its requests end at their time-outs, a tool at the stop.
void StandaloneSupervisor::finish_cloud_part() {
    cloud_.request_stop();
    while (!cloud_.wait_finished(*system_clock(), std::chrono::seconds{1})) {
    }
}

void StandaloneSupervisor::publish_held_names() {
    if (!index_) return;
    auto names = held_file_names(*index_);
    std::lock_guard lock(held_mutex_);
    held_ = std::move(names);
}

std::optional<std::string> StandaloneSupervisor::recorder_fingerprint() const {
    if (!recorder_) return std::nullopt;
    return recorder_->fingerprint;
}

fs::path StandaloneSupervisor::data_dir() const {
    return deps_.data_dir.empty() ? StandaloneSection::data_dir() : deps_.data_dir;
}

void StandaloneSupervisor::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        round();
        if (!sleep_for(*deps_.clock, kRoundPause, stop)) break;
    }
    finish_cloud_part();
    if (recorder_) stop_recorder("supervisor_stop", deps_.config.read());
}

void StandaloneSupervisor::round() {
    // 1. Copies of the configuration and the section.
    const HubConfig config = deps_.config.read();
    const StandaloneSection& section = config.standalone;
    const UtcTime now = deps_.clock->now();

    // 2. Mode off: a running cloud part ends too, rather than go on with the
    // configuration it started with.
    if (!section.enabled) {
        cloud_.request_stop();
        stop_recorder("standalone_disabled", config);
        return;
    }
    // 3. Both modes on: refuse, once per conflict.
    if (config.dezizidado.enabled) {
        if (!conflict_reported_) {
            conflict_reported_ = true;
            append_local_audit(data_dir(), "mode_conflict", json{{"detail", kModeConflictDetail}},
                               now);
            spdlog::error(
                "standalone 与 WMS dezizidado "
                "同时启用（模式冲突）：拒绝启动独立监督任务，请二选一");
        }
        cloud_.request_stop();
        stop_recorder("mode_conflict", config);
        return;
    }
    // 4-5.
    conflict_reported_ = false;
    const fs::path dir = data_dir();
    if (!index_) {
        index_ = LocalIndex::load(dir, now);
        outbox_ = Outbox::load(dir);
    }
    // What retrievals cut short by a crash or a restart left behind; once
    // more when the tool limit has passed, for a cut ended shortly before.
    const auto tool_limit = std::chrono::ceil<std::chrono::seconds>(deps_.exec.tool_limit);
    if (!leftovers_swept_) {
        leftovers_swept_ = true;
        sweep_again_at_ = deps_.clock->mono() + tool_limit;
        (void)sweep_retrieval_leftovers(dir, tool_limit);
    } else if (sweep_again_at_ && deps_.clock->mono() >= *sweep_again_at_) {
        sweep_again_at_.reset();
        (void)sweep_retrieval_leftovers(dir, tool_limit);
    }
    // 6-7. The index is the local part's only while no cloud part runs.
    const bool cloud_idle = cloud_.finished();
    if (!recovery_done_) {
        recovery_done_ = true;
        recover(config, dir, now);
    }
    if (cloud_idle) {
        publish_held_names();
        pairing_cache(config, dir, now);
    }
    // 8. Once per process, even when the mode is switched off and on again.
    if (!listener_started_) {
        listener_started_ = true;
        if (deps_.start_lan_listener)
            lan_listener_ = deps_.start_lan_listener(dir, section.lan_retrieval_port);
    }
    // 9-11.
    keep_recorder(config);
    retention(config, now);
    (void)cleanup_expired_copies(dir, now);
    // 12.
    if (section.supabase_url.empty() || section.supabase_anon_key.empty()) return;
    const auto since = std::chrono::floor<std::chrono::seconds>(deps_.clock->mono() - last_cloud_);
    if (since < kCloudPeriod || !cloud_idle) return;
    last_cloud_ = deps_.clock->mono();
    cloud_ = StoppableTask(
        [this, config, dir](std::stop_token stop) { cloud_part(config, dir, std::move(stop)); });
}

void StandaloneSupervisor::stop_recorder(std::string_view reason, const HubConfig& config) {
    if (!recorder_) return;
    auto slot = std::move(*recorder_);
    recorder_.reset();
    if (deps_.stop_confirmed)
        (void)deps_.stop_confirmed(std::move(slot.task), slot.folder, reason, deps_.handle,
                                   recorder_chain_ctx(config));
    else
        slot.task.request_stop();
}

void StandaloneSupervisor::keep_recorder(const HubConfig& config) {
    const auto section = standalone_recorder_section(config.dezizidado);
    const auto fp = standalone_recorder_fingerprint(section);
    if (recorder_ && recorder_->fingerprint == fp && !recorder_->task.finished()) return;
    if (recorder_)
        stop_recorder(recorder_->fingerprint == fp ? "recorder_ended" : "fingerprint_restart",
                      config);
    if (!deps_.start_recorder) return;
    auto creds = camera_credentials(config, section.camera_id);
    recorder_ = Recorder{fp, section.resolved_segments_dir(),
                         deps_.start_recorder(section, std::move(creds), deps_.handle)};
}

void StandaloneSupervisor::recover(const HubConfig& config, const fs::path& dir, UtcTime now) {
    const auto listed = scan_segments(config.dezizidado.resolved_segments_dir());
    UtcTime last_frame = now;
    if (!listed.empty())
        last_frame =
            std::max_element(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
                return a.modified < b.modified;
            })->modified;
    const auto closed = index_->recover_open_segments(last_frame);
    for (const auto& seg : closed) {
        auto payload = hub_event_payload("hub.segment_closed", config.hub.hub_id, &seg,
                                         json{{"recovered", true}}, now);
        (void)outbox_->enqueue(
            fmt::format("{}:{}:hub.segment_closed", seg.hub_local_id, seg.hub_seq),
            "hub.segment_closed", std::move(payload), now);
    }
    if (closed.empty()) return;
    (void)index_->save(dir);
    spdlog::warn("standalone 崩溃恢复：{} 段未关片段以最后帧关段（recovered）", closed.size());
}

void StandaloneSupervisor::pairing_cache(const HubConfig& config, const fs::path& dir,
                                         UtcTime now) {
    if (!config.standalone.organization_id) {
        const auto ensured = ensure_pairing_code(dir, config.hub.pairing_code, now);
        if (!ensured)
            spdlog::warn("standalone 配对码派生缓存刷新失败（下轮重试）：{}", ensured.error());
        else if (*ensured)
            spdlog::info("standalone 未绑定：配对码派生缓存已按 config 码值刷新（打点用）");
        return;
    }
    if (load_pairing_state(dir)) {
        clear_pairing_state(dir);
        append_local_audit(dir, "pairing_code_cleared", json{{"reason", "already_bound"}}, now);
    }
}

void StandaloneSupervisor::retention(const HubConfig& config, UtcTime now) {
    const auto& pv = config.dezizidado;
    const auto root = pv.resolved_segments_dir();
    const auto listed = scan_segments(root);
    // The handle shows the root and the cap that retention applies here.
    if (deps_.handle) {
        auto& h = *deps_.handle;
        h.set_segments_dir(standalone_recorder_section(pv).resolved_segments_dir());
        h.set_segments_root(root);
        const auto cap = retention_cap_bytes(pv.disk_cap_gb);
        h.update_status([&](RecorderStatus& s) { s.disk_cap_bytes = cap; });
        store_root_usage(h, listed, now, pv.segment_seconds);
    }
    if (listed.empty()) return;
    HeldNames held;
    {
        std::lock_guard lock(held_mutex_);
        held = held_;
    }
    const auto plan = cleanup_plan(listed, protected_segments(held, listed),
                                   segments_still_written(listed, now, pv.segment_seconds), now,
                                   pv.ring_hours, retention_cap_bytes(pv.disk_cap_gb));
    for (const auto i : plan.delete_at) {
        std::error_code ec;
        fs::remove(listed[i].path, ec);
    }
}

void StandaloneSupervisor::cloud_part(const HubConfig& config, const fs::path& dir,
                                      std::stop_token stop) {
    // 1.
    const auto& section = config.standalone;
    const SaClient client = make_sa_client(section, deps_.request_timeout);
    if (const auto& why = client.unusable()) {
        const std::string note = *why + "|" + section.supabase_url;
        if (unusable_reported_ != note)
            spdlog::error("standalone 云端坐标不可用（{}），跳过云端部分", *why);
        unusable_reported_ = note;
        return;
    }
    unusable_reported_.reset();
    const std::string& hub_local_id = config.hub.hub_id;
    // 2-3.
    // A stop (the station going) skips the steps still to come.
    throttle_step(client, section, heartbeat_, deps_.config);
    if (stop.stop_requested()) return;
    if (outbox_) flush_outbox(client);
    // 4.
    if (!section.organization_id) {
        if (stop.stop_requested()) return;
        pairing_stamp_step(client, dir, hub_local_id, deps_.config);
        if (stop.stop_requested()) return;
        (void)adopt_binding(client, dir, hub_local_id, deps_.config, deps_.clock->now());
    }
    // 5.
    if (stop.stop_requested()) return;
    heartbeat(client, config);
    // 6. A long pass lets the heartbeat go on.
    if (!index_ || !outbox_ || !section.hub_row_id || stop.stop_requested()) return;
    if (!fetching_resumed_)
        fetching_resumed_ =
            resume_fetching_requests(client, *section.hub_row_id, dir, *deps_.clock);
    if (auto rows =
            client.get(kPackWindowsTable, window_query(*section.hub_row_id, deps_.clock->now())))
        attach_windows(*index_, *rows);
    (void)index_->save(dir);
    ExecOptions options = deps_.exec;
    // The station's stop and this part's both end a tool run and the pass.
    options.stop = stop;
    options.copies_cap_bytes = copies_cap_bytes(config.dezizidado.disk_cap_gb);
    options.keep_up = [&] { keep_up(client, config); };
    poll_and_dispatch_commands(client, section, config, dir, *index_, *outbox_, *deps_.clock,
                               options);
    // A pass that a stop ended may leave its cut's row "fetching": a later
    // part of this run (the mode switched off and on again) takes it up.
    if (stop.stop_requested()) fetching_resumed_ = false;
    (void)index_->save(dir);
    publish_held_names();
}

void StandaloneSupervisor::heartbeat(const SaClient& client, const HubConfig& config) {
    last_heartbeat_ = deps_.clock->mono();
    const std::string& hub_local_id = config.hub.hub_id;
    heartbeat_step(
        client, config.standalone, hub_local_id, deps_.config, heartbeat_, deps_.clock->now(),
        deps_.env ? *deps_.env : env_state(), [&](const std::string& key) {
            if (!outbox_) return;
            const auto now = deps_.clock->now();
            (void)outbox_->enqueue(
                key, "hub.heartbeat",
                hub_event_payload("hub.heartbeat", hub_local_id, nullptr, json::object(), now),
                now);
        });
}

void StandaloneSupervisor::keep_up(const SaClient& client, const HubConfig& config) {
    publish_held_names();
    if (deps_.clock->mono() - last_heartbeat_ >= kCloudPeriod) heartbeat(client, config);
}

// Uploads the queued events in order, acknowledging them as it goes; events
// set aside (kSetAsideAttempts refusals) come after the others. A failure of
// the exchange or of the service (a time-out, no answer, a 5xx, see
// service_unavailable) says by itself nothing of the event that met it, so
// the next event is tried once in the same pass: when it goes through (or is
// refused, which also shows a service that answers), the failure was the
// event's own and counts an attempt like a refusal; when it fails the same
// way, it is an outage: nothing is counted, the order stays and the pass ends
// (the rest would wait as long for nothing). With no event left to try, an
// uncertain failure counts nothing. The pass also ends when its time budget
// is spent; the rest waits for the next cloud part. A refused event stays
// queued, counts an attempt and the pass goes on. One warning sums up a pass
// with failures; one more names an event when it is set aside.
void StandaloneSupervisor::flush_outbox(const SaClient& client) {
    const auto entries = outbox_->entries();
    std::vector<const OutboxEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries)
        if (e.attempts < kSetAsideAttempts) order.push_back(&e);
    for (const auto& e : entries)
        if (e.attempts >= kSetAsideAttempts) order.push_back(&e);
    // Refused: events whose failure was their own. Suspect: the event that
    // met a failure of the exchange or the service, until the next event
    // tells whether the service serves.
    std::vector<std::string> acked, refused;
    const OutboxEntry* suspect = nullptr;
    std::size_t unsent = 0;
    std::optional<std::string> first_error;
    bool cut_short = false;
    const auto query = cloud::RestQuery().on_conflict(kEventConflictColumns).str();
    const auto until = deps_.clock->mono() + kFlushBudget;
    const auto refuse = [&](const OutboxEntry& entry) {
        refused.push_back(entry.entry_id);
        if (entry.attempts + 1 == kSetAsideAttempts)
            spdlog::warn(
                "standalone 事件 {} 已连续 {} "
                "次上报失败，暂且搁置：留在本地队列，排到其余事件之后重试",
                entry.idempotency_key, kSetAsideAttempts);
    };
    std::size_t tried = 0;
    for (const OutboxEntry* entry : order) {
        if (deps_.clock->mono() >= until) {
            cut_short = true;
            break;
        }
        ++tried;
        auto sent =
            client.rest("POST", kEventInboxTable, query, inbox_row(*entry), kEventUploadPrefer);
        const bool unavailable = !sent && service_unavailable(sent.error());
        if (suspect && !unavailable) refuse(*std::exchange(suspect, nullptr));
        if (sent) {
            acked.push_back(entry->entry_id);
            if (acked.size() >= kAckBatch) {
                (void)outbox_->ack(acked);
                acked.clear();
            }
            continue;
        }
        if (!first_error) first_error = sent.error();
        if (!unavailable) {
            refuse(*entry);
            continue;
        }
        if (suspect) {
            // Two in a row: the service is out.
            cut_short = true;
            unsent += 2;
            suspect = nullptr;
            break;
        }
        suspect = entry;
    }
    if (suspect) ++unsent;
    if (!acked.empty()) (void)outbox_->ack(acked);
    if (!refused.empty()) outbox_->bump_attempts(refused);
    cut_short = cut_short && tried < entries.size();
    if (first_error)
        spdlog::warn("standalone 事件上报失败（留队重试）：{}（本轮 {} 条未送达{}）", *first_error,
                     refused.size() + unsent, cut_short ? "，其余留待下轮" : "");
    else if (cut_short)
        spdlog::info("standalone 事件上报本轮用时已满，其余 {} 条留待下轮", entries.size() - tried);
}

}  // namespace plenwarth::pv_standalone
