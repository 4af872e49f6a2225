/*
 * Builds the camera card's JSON from the copies in PvStateInputs. The nested status object is
 * filled first, then the mode list, and both are moved into the outer object at the end; the small
 * helpers above pv_state_view settle the values that can come from more than one source. An absent
 * value goes out as null under its key, so the page finds the same keys whatever the inputs hold.
 */
#include "packvideo/dezizidado/pv_state_view.hpp"

#include "base/enum_text.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/dezizidado/pv_commands_core.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

// The reason code of each verdict; None gives way to the overlay.
constexpr rec::TextTable<HonestyVerdict, 3> kVerdictCodes{{
    {HonestyVerdict::PermissionDenied, "camera_permission_denied"},
    {HonestyVerdict::NoFrames, "no_frames"},
    {HonestyVerdict::NoFramesDespitePermission, "frames_missing_despite_permission"},
}};

json cloud_camera_json(const std::optional<CloudCameraHint>& hint) {
    if (!hint) return nullptr;
    json j = json::object();
    j["name"] = hint->name;
    j["sourceType"] = hint->source_type;
    j["total"] = hint->row_count;
    j["stationId"] = json_access::or_null(hint->station_id);
    j["stationName"] = json_access::or_null(hint->station_name);
    return j;
}

}  // namespace

std::string_view pv_state_text(RecorderState state) { return recorder_state_word(state); }

std::optional<std::string> pv_reason_code(HonestyVerdict verdict,
                                          const std::optional<std::string>& overlay_reason) {
    if (verdict == HonestyVerdict::None) return overlay_reason;
    // A new HonestyVerdict value needs a row in kVerdictCodes, since whatever is not None is
    // looked up there.
    return std::string(rec::text_in(kVerdictCodes, verdict));
}

std::optional<CameraAccess> pv_camera_access(CameraAccess from_system,
                                             std::optional<CameraAccess> stored) {
    // The system's answer wins, even a denial over a stored grant. The stored value counts only
    // while the system's is Unknown, and may itself be absent.
    if (from_system != CameraAccess::Unknown) return from_system;
    return stored;
}

json pv_state_view(const PvStateInputs& in) {
    const auto& s = in.section;
    json status = json::object();
    status["state"] = pv_state_text(in.status.state);
    status["recording"] = in.status.state == RecorderState::Recording;
    status["reasonCode"] = json_access::or_null(pv_reason_code(in.honesty, in.overlay_reason));
    status["cameraAccess"] =
        in.camera_access ? json(rec::enum_text(*in.camera_access)) : json(nullptr);
    status["pendingSegments"] = in.pending_segments;
    status["detail"] = in.status.detail;
    status["lastSegmentAt"] = in.status.last_segment_at
                                  ? json(format_rfc3339_offset(*in.status.last_segment_at))
                                  : json(nullptr);
    status["diskUsedBytes"] = in.status.disk_used_bytes;
    status["diskCapBytes"] = in.status.disk_cap_bytes;

    json modes = json::array();
    for (const auto& m : in.device_modes) modes.push_back(json(to_json(m)));

    json j = json::object();
    // An unset cloud_desired shows as switched off; the view has no third value for it.
    j["enabled"] = in.cloud_desired.value_or(false);
    j["sourceType"] = s.source_type;
    j["device"] = s.device;
    j["width"] = s.width;
    j["height"] = s.height;
    j["fps"] = s.fps;
    j["captureAuto"] = s.capture_auto;
    j["deviceModes"] = std::move(modes);
    // An id made only of spaces counts as no link: it trims to an empty text and gives false.
    j["cameraLinked"] = s.camera_id.has_value() && !trim(*s.camera_id).empty();
    j["hasRtspSecret"] = s.camera_id.has_value() && in.has_rtsp_secret;
    j["status"] = std::move(status);
    j["storage"] = in.storage;
    j["discoveredDevices"] = pv_devices_json(in.devices);
    j["cloudCamera"] = cloud_camera_json(in.cloud_camera);
    return j;
}

}  // namespace plenwarth
