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
#include "packvideo/desk_types.hpp"  // IWYU pragma: export
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

// The view's inputs (PvStateInputs), the camera permission it shows
// (pv_camera_access) and the view itself (pv_state_view) are declared in
// packvideo/desk.hpp.

// The recorder state as the page knows it: "recording", "stopped",
// "no_camera", "ffmpeg_missing", "error".
std::string_view pv_state_text(RecorderState state);

// The verdict's code when there is a verdict ("camera_permission_denied",
// "no_frames", "frames_missing_despite_permission"), else the overlay's.
std::optional<std::string> pv_reason_code(HonestyVerdict verdict,
                                          const std::optional<std::string>& overlay_reason);

}  // namespace plenwarth
