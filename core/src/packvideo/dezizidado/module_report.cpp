/*
 * Decides which single state, reason code and sentence the operator sees for the station and for
 * each camera, by rules tried in a fixed order. compose_camera_statuses settles unbound,
 * unassigned and closed cameras itself and hands only open ones with a handle to
 * build_module_report, so station and cameras share the same rule order. aggregate_module_report
 * works on finished results and compares their state text with "recording". Nothing is kept
 * between calls.
 */
#include "packvideo/dezizidado/module_report.hpp"

#include <fmt/format.h>

#include "base/enum_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

namespace {

// The sentence shown when the recorder gave no detail of its own.
constexpr rec::TextTable<RecorderState, 5> kDefaultDetails{{
    {RecorderState::Recording, "正在录像"},
    {RecorderState::Stopped, "打包录像未开启（在云端启用）"},
    {RecorderState::NoCamera, "没有发现可用的摄像头"},
    {RecorderState::FfmpegMissing, "录像组件异常（ffmpeg 不可用）"},
    {RecorderState::Error, "录像模块异常"},
}};
// Checked at compile time: build_module_report looks up a sentence here whenever the recorder's
// detail is blank, so a new state needs its own row.
static_assert(rec::lists_every_enumerator(kDefaultDetails, RecorderState::Error));

constexpr std::string_view kCloudDisabledDetail =
    "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";
constexpr std::string_view kBindingNotReadyDetail = "等待云端状态同步（Hub 尚未连上云端名册）";
// Starts with a semicolon because it is appended straight to a base sentence, never shown alone.
constexpr std::string_view kBindingLostNote =
    "；同时与云端的连接未就绪（绑定丢失），请检查网络和配对";
constexpr std::string_view kRecordingDetail = "正在录像";
constexpr std::string_view kNotBoundDetail =
    "这台摄像头还没绑定云端登记（在网页的选择器里绑定后生效）";
constexpr std::string_view kStationNotBoundDetail =
    "这台摄像头已启用但还没绑定打包工位，先在云端绑定工位后自动开始录像";

// Copies the views into owned strings, so a report outlives the caller's detail that `base` may
// point into.
ModuleReport report(std::string_view state, std::string_view code, std::string_view detail) {
    return ModuleReport{std::string(state), std::string(code), std::string(detail)};
}

}  // namespace

CloudGate cloud_gate(std::optional<bool> cloud_desired) {
    if (!cloud_desired) return CloudGate::Unknown;
    return *cloud_desired ? CloudGate::Open : CloudGate::CloudOff;
}

ModuleReport build_module_report(CloudGate gate, RecorderState state, std::string_view detail,
                                 bool blocked, bool stalled, bool binding_ready,
                                 HonestyVerdict honesty) {
    // Trimming only decides whether the detail counts as blank; a detail with text in it is passed
    // on with its outer spaces.
    const std::string_view base =
        trim(detail).empty() ? rec::text_in(kDefaultDetails, state) : detail;
    const std::string_view state_text = recorder_state_word(state);

    // The gate comes before every recorder flag, so a station that the cloud switched off shows no
    // recorder error.
    if (gate == CloudGate::CloudOff)
        return report("stopped", "cloud_disabled", kCloudDisabledDetail);
    if (gate == CloudGate::Unknown)
        return report("stopped", "binding_not_ready", kBindingNotReadyDetail);
    // Stands before the state checks: a blocked recorder is an error even while its state says
    // Recording.
    if (blocked) return report("error", "recorder_blocked", base);
    // For these two states the state word doubles as the reason code, and a binding that is not
    // ready only lengthens the sentence.
    if (state == RecorderState::NoCamera || state == RecorderState::FfmpegMissing) {
        if (binding_ready) return report(state_text, state_text, base);
        return report(state_text, state_text, fmt::format("{}{}", base, kBindingLostNote));
    }
    // Frames outrank the recorder's own claim: Recording with NoFrames gives "error" /
    // "no_frames", not "ok". None only leaves the switch and lets the later rules decide.
    switch (honesty) {
        case HonestyVerdict::PermissionDenied:
            return report("blocked", "camera_permission_denied", base);
        case HonestyVerdict::NoFrames: return report("error", "no_frames", base);
        case HonestyVerdict::NoFramesDespitePermission:
            return report("error", "frames_missing_despite_permission", base);
        case HonestyVerdict::None: break;
    }
    if (stalled) return report("error", "recorder_stalled", base);
    // Only the code changes here; the state word stays the recorder's own.
    if (!binding_ready) return report(state_text, "binding_not_ready", base);
    switch (state) {
        case RecorderState::Recording: return report("recording", "ok", base);
        case RecorderState::Stopped: return report("stopped", "recorder_not_running", base);
        // Reached by Error, since NoCamera and FfmpegMissing have returned above.
        default: return report("error", "recorder_error", base);
    }
}

ModuleReport aggregate_module_report(const ModuleReport& report,
                                     const std::vector<CameraRuntimeStatus>& cameras) {
    // A station already recording keeps its own code and detail, whatever the cameras say.
    if (report.state == "recording") return report;
    for (const auto& cam : cameras) {
        if (cam.state != "recording") continue;
        const bool has_detail = cam.detail && !cam.detail->empty();
        return ModuleReport{"recording", "ok",
                            has_detail ? *cam.detail : std::string(kRecordingDetail)};
    }
    return report;
}

std::vector<CameraRuntimeStatus> compose_camera_statuses(const DeziZidadoSection& section,
                                                         const DeziZidadoHandle& main,
                                                         const std::vector<CloudCameraRow>& rows,
                                                         const CameraHandles& children) {
    // Read once, so the previews of all cameras are judged against the same instant.
    const UtcTime now = main.clock()->now();
    std::vector<CameraRuntimeStatus> out;
    const auto cameras = effective_cameras(section);
    out.reserve(cameras.size());
    for (std::size_t index = 0; index < cameras.size(); ++index) {
        const auto& cam = cameras[index];
        std::optional<CloudCameraRow> row;
        if (cam.camera_id) {
            for (const auto& r : rows) {
                if (r.id == *cam.camera_id) {
                    row = r;
                    break;
                }
            }
        }
        // Appended before any `continue`, so entry i of the result describes camera i.
        CameraRuntimeStatus& status = out.emplace_back();
        status.local_key = cam.local_key;
        status.camera_id = cam.camera_id;
        // The early exits below rely on this default and set only reason and detail, except for a
        // release debt, which replaces the state too.
        status.state = "stopped";
        if (row) status.station_id = row->station_id;

        if (!cam.camera_id) {
            status.reason = "not_bound";
            status.detail = std::string(kNotBoundDetail);
            continue;
        }
        const auto gate = camera_gate(row);
        // Gate 1 is a row without a station and 0 lets the handle speak; any other value takes the
        // closed path further down.
        if (gate == 1) {
            status.reason = "station_not_bound";
            status.detail = std::string(kStationNotBoundDetail);
            // Undoes the copy from the row above, so this status carries no station.
            status.station_id.reset();
            continue;
        }
        const DeziZidadoHandle* handle = &main;
        // The first camera uses the main handle and is not looked up in `children`. A missing
        // entry and a null pointer both end as no handle.
        if (index > 0) {
            const auto it = children.find(cam.local_key);
            handle = it != children.end() ? it->second.get() : nullptr;
        }
        if (gate != 0 || !handle) {
            std::optional<ReleaseDebt> debt;
            // The debt is asked for only when the gate is closed. An open camera without a handle
            // therefore falls through to "cloud_disabled".
            if (gate != 0 && handle) debt = handle->release_debt();
            if (debt) {
                const auto failed = release_failed_report(*debt);
                status.state = failed.state;
                status.reason = failed.reason_code;
                status.detail = failed.detail;
            } else {
                status.reason = "cloud_disabled";
                status.detail = std::string(kCloudDisabledDetail);
            }
            continue;
        }
        const auto recorder = handle->status();
        const bool blocked = handle->blocked_flag();
        const bool stalled = handle->is_stalled();
        const auto honesty = handle->honesty();
        // The gate was settled above, so Open and a ready binding are passed as constants and no
        // camera gets the "binding_not_ready" code.
        const auto rep = build_module_report(CloudGate::Open, recorder.state, recorder.detail,
                                             blocked, stalled, true, honesty);
        status.state = rep.state;
        status.reason = rep.reason_code;
        status.detail = rep.detail;
        const auto preview = handle->preview();
        if (preview.last_ok) status.last_snapshot_at = format_rfc3339_offset(*preview.last_ok);
        status.snapshot_degraded_reason = preview.last_error;
        // Sets only the snapshot reason: a camera with an old preview still reports "recording".
        if (rep.state == "recording" &&
            preview_stale(preview.last_ok, now, section.segment_seconds))
            status.snapshot_reason = "preview_stale";
    }
    return out;
}

}  // namespace plenwarth
