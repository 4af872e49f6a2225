#pragma once
// The camera card's state view of the desktop window: one JSON object built
// from copies the state command took (the settings, the handle's status,
// overlay, verdict, hint and caches, the camera permission). Pure: it reads
// nothing and takes no lock.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

// What the view is built from, each a copy.
struct PvStateInputs {
    DeziZidadoSection section;
    bool has_rtsp_secret = false;           // a login is stored under the section's camera id
    std::vector<DiscoveredDevice> devices;  // the listed cameras, local keys filled
    RecorderStatus status;
    std::optional<std::string> overlay_reason;  // the report overlay's reason code
    std::uint64_t pending_segments = 0;         // the report overlay's pending count
    HonestyVerdict honesty = HonestyVerdict::None;
    std::optional<CloudCameraHint> cloud_camera;
    std::vector<VideoMode> device_modes;
    std::optional<bool> cloud_desired;
    std::optional<CameraAccess> camera_access;  // as pv_camera_access chose it
    nlohmann::json storage;                     // pv_storage_json
};

// The recorder state as the page knows it: "recording", "stopped",
// "no_camera", "ffmpeg_missing", "error".
std::string_view pv_state_text(RecorderState state);

// The verdict's code when there is a verdict ("camera_permission_denied",
// "no_frames", "frames_missing_despite_permission"), else the overlay's.
std::optional<std::string> pv_reason_code(HonestyVerdict verdict,
                                          const std::optional<std::string>& overlay_reason);

// The system's answer unless it cannot tell (Unknown); then what the handle
// last stored, possibly nothing.
std::optional<CameraAccess> pv_camera_access(CameraAccess from_system,
                                             std::optional<CameraAccess> stored);

// The state view object, keys ascending at every level:
//   captureAuto, cameraLinked, cloudCamera, device, deviceModes,
//   discoveredDevices, enabled, fps, hasRtspSecret, height, sourceType,
//   status {cameraAccess, detail, diskCapBytes, diskUsedBytes, lastSegmentAt,
//           pendingSegments, reasonCode, recording, state},
//   storage, width.
nlohmann::json pv_state_view(const PvStateInputs& in);

}  // namespace plenwarth
