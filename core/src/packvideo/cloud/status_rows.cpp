/*
 * Builds and uploads the cloud status rows for the recorder and its cameras. write_recorder_status
 * refreshes the handle from disk, copies its state into RecorderReportFacts and passes that
 * through recorder_row_report and recorder_status_rows, which do no I/O, before it upserts the
 * result. upsert_camera_statuses does the same for cameras through camera_status_rows, with one
 * request per row. beacon_status_write runs the recorder half alone, with a context of its own.
 * The state kept here is two last-logged signatures, which quieten repeated camera warnings.
 */
#include "packvideo/cloud/status_rows.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/enum_text.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/time.hpp"
#include "logging/last_logged.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/module_report.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

// The camera permission as the row's column says it.
constexpr rec::TextTable<CameraAccess, 4> kPermissionWords{{
    {CameraAccess::Granted, "authorized"},
    {CameraAccess::Denied, "denied"},
    {CameraAccess::NotDetermined, "not_determined"},
    {CameraAccess::Unknown, "unknown"},
}};
static_assert(rec::lists_every_enumerator(kPermissionWords, CameraAccess::Unknown));

// The last logged dropped-id list and row failure, process-wide.
LastLogged& stale_sig() {
    // A function-local static is built on first use and its initialisation is thread-safe. The two
    // signatures are separate objects, so a changed list of dropped ids does not make an unchanged
    // row failure log again.
    static LastLogged sig;
    return sig;
}
LastLogged& fail_sig() {
    static LastLogged sig;
    return sig;
}

}  // namespace

// The order of the stages matters: the camera lift works on the plain report, an owed release then
// replaces that whole report, and the remote-view note is appended last so that it survives the
// replacement.
ModuleReport recorder_row_report(const RecorderReportFacts& f) {
    auto report = aggregate_module_report(
        build_module_report(f.gate, f.status.state, f.status.detail, f.blocked, f.stalled,
                            f.binding_ready, f.honesty),
        f.cameras);
    if (f.status.state != RecorderState::Recording && f.debt)
        report = release_failed_report(*f.debt);
    // The search text is only the core of the note, without its punctuation and bracketed reason,
    // so a detail that already says this in a slightly different form does not get the note twice.
    if (!f.has_machine_api && f.binding_ready &&
        report.detail.find("远程查看暂不可用") == std::string::npos)
        report.detail += kRemoteViewUnavailableNote;
    return report;
}

// The state and recording columns come from the report, not from status.state, so a station whose
// cameras lifted the report to "recording" gets recording=true even when the recorder's own status
// differs.
RecorderStatusRows recorder_status_rows(const std::string& hub_id, const std::string& org_id,
                                        const ModuleReport& report, const RecorderStatus& status,
                                        std::uint64_t pending, std::optional<CameraAccess> access,
                                        UtcTime now) {
    RecorderStatusRows rows;
    rows.reduced = json{
        {"hub_id", hub_id},
        {"organization_id", org_id},
        {"state", report.state},
        {"recording", report.state == "recording"},
        {"last_segment_at", status.last_segment_at
                                ? json(format_rfc3339_offset(*status.last_segment_at))
                                : json(nullptr)},
        {"disk_used_bytes", status.disk_used_bytes},
        {"disk_cap_bytes", status.disk_cap_bytes},
        {"over_cap_protected", status.over_cap_protected},
        {"detail", report.detail},
        {"updated_at", format_rfc3339_offset(now)},
    };
    // Copying the reduced row keeps the shared columns identical in both rows, including
    // updated_at, so the fallback write differs only by what it leaves out. With no access value
    // the camera_permission key is absent, not null; CameraAccess::Unknown is still written, as
    // "unknown".
    rows.full = rows.reduced;
    rows.full["reason_code"] = report.reason_code;
    rows.full["pending_segments"] = pending;
    if (access) rows.full["camera_permission"] = rec::text_in(kPermissionWords, *access);
    return rows;
}

// For example, statuses with the ids A, none and B against known_ids {A} give one row for A and
// dropped = [B]; the status without an id appears in neither list. With known_ids empty, A and B
// both get rows.
CameraStatusRows camera_status_rows(const std::vector<CameraRuntimeStatus>& statuses,
                                    const std::string& org_id, const std::string& hub_id,
                                    const std::set<std::string, std::less<>>& known_ids,
                                    UtcTime now) {
    CameraStatusRows out;
    for (const auto& s : statuses) {
        if (!s.camera_id || s.camera_id->empty()) continue;
        if (!known_ids.empty() && !known_ids.contains(*s.camera_id)) {
            out.dropped.push_back(*s.camera_id);
            continue;
        }
        out.rows.push_back(json{
            {"organization_id", org_id},
            {"hub_id", hub_id},
            {"camera_id", *s.camera_id},
            {"local_key", s.local_key},
            {"state", s.state},
            {"reason", json_access::or_null(s.reason)},
            {"detail", json_access::or_null(s.detail)},
            {"station_id", json_access::or_null(s.station_id)},
            {"last_snapshot_at", json_access::or_null(s.last_snapshot_at)},
            {"snapshot_degraded_reason", json_access::or_null(s.snapshot_degraded_reason)},
            {"snapshot_reason", json_access::or_null(s.snapshot_reason)},
            {"updated_at", format_rfc3339_offset(now)},
        });
    }
    return out;
}

void reset_camera_row_warnings_for_testing() {
    stale_sig().reset();
    fail_sig().reset();
}

std::expected<void, std::string> write_recorder_status(
    const PvCloudContext& ctx, const DeziZidadoSection& section,
    const std::shared_ptr<DeziZidadoHandle>& handle, CloudGate gate, bool binding_ready,
    std::stop_token stop) {
    auto& h = *handle;
    // The handle's own folder: with several cameras the root would mix in the
    // other cameras' segments.
    (void)refresh_status_from_disk(h.segments_dir(), section, handle);

    RecorderReportFacts facts;
    facts.gate = gate;
    // This one copy serves the debt check below, the report and the row's columns, so they agree
    // even if the handle's state changes meanwhile.
    facts.status = h.status();
    facts.blocked = h.blocked_flag();
    facts.stalled = h.is_stalled();
    facts.honesty = h.honesty();
    facts.binding_ready = binding_ready;
    facts.cameras = h.camera_statuses();
    if (facts.status.state != RecorderState::Recording) facts.debt = h.release_debt();
    facts.has_machine_api = ctx.api.has_value();
    const auto report = recorder_row_report(facts);

    const auto now = h.clock()->now();
    // The pending count covers the whole segments root, so it includes the other cameras'
    // segments, unlike the refresh above, which reads only the handle's own folder.
    const auto live =
        live_segments(scan_segments(section.resolved_segments_dir()), now, section.segment_seconds);
    const std::uint64_t pending = pending_segment_count(live, h.sync_watermark());
    // Set before the requests, so the handle carries this reason code and count even when both
    // upserts fail.
    h.set_report_overlay(report.reason_code, pending);

    const auto rows = recorder_status_rows(ctx.hub_id, ctx.org_id(), report, facts.status, pending,
                                           h.camera_access(), h.clock()->now());
    auto full = ctx.client.upsert(kRecorderStatusTable, "hub_id", rows.full, stop);
    if (full) return {};
    spdlog::warn(
        "dezizidado: 状态行全字段写入失败（{}），降级旧字段集重试（reason/pending "
        "暂不上报，migration 891 应用后自动恢复）",
        full.error());
    // Reached on any error of the full upsert, so during an outage both requests fail and the
    // caller gets the second error, while the first one is only logged.
    auto reduced = ctx.client.upsert(kRecorderStatusTable, "hub_id", rows.reduced, stop);
    if (!reduced) return std::unexpected(reduced.error());
    return {};
}

void upsert_camera_statuses(const PvCloudContext& ctx,
                            const std::shared_ptr<DeziZidadoHandle>& handle, std::stop_token stop) {
    const auto statuses = handle->camera_statuses();
    // A roster with no rows leaves this set empty, which turns the filter off instead of dropping
    // every camera.
    std::set<std::string, std::less<>> known;
    for (const auto& row : handle->cloud_rows()) known.insert(row.id);
    const auto built =
        camera_status_rows(statuses, ctx.org_id(), ctx.hub_id, known, handle->clock()->now());
    if (!built.dropped.empty()) {
        std::string ids;
        for (const auto& id : built.dropped) ids += (ids.empty() ? "" : ",") + id;
        // The joined text is what gets compared, so order counts: "a,b" followed by "b,a" warns
        // again. A pass that drops nothing leaves the stored text as it was.
        if (stale_sig().changed(ids))
            spdlog::warn(
                "dezizidado: 每相机状态含已不在云端名册的 camera_id（条目身份陈旧，"
                "已剔除防整批外键失败）：{}",
                log_field(ids, 2000));
    }
    for (const auto& row : built.rows) {
        if (stop.stop_requested()) return;
        auto written =
            ctx.client.upsert(kCameraStatusTable, "hub_id,camera_id", json::array({row}), stop);
        if (written) continue;
        const auto& id = row["camera_id"];
        const std::string camera = id.is_string() ? id.get<std::string>() : std::string{};
        // The signature includes the error text, so one camera that fails with a new message is
        // logged again. A successful row does not clear it.
        if (fail_sig().changed(camera + ":" + written.error()))
            spdlog::warn("dezizidado: 每相机状态单行上行失败（camera_id={}，下轮重试）：{}",
                         log_field(camera), written.error());
    }
}

void beacon_status_write(const CloudSection& cloud, const std::optional<std::string>& brand,
                         const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle, bool binding_ready,
                         std::stop_token stop) {
    const auto ctx = PvCloudContext::create(cloud, brand);
    const auto gate = cloud_gate_from(handle->cloud_desired());
    if (auto written = write_recorder_status(ctx, section, handle, gate, binding_ready, stop);
        !written)
        spdlog::warn("dezizidado: 状态信标写入失败（下轮重试）：{}", written.error());
}

}  // namespace plenwarth
