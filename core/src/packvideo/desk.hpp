#pragma once
// What the desk's own surfaces ask of packing video: the desktop window's
// camera card (the settings form, the storage block, the camera whose modes
// it lists, the state view), the local API's local play start, and the
// start-up's standalone pairing state. The card and the play take copies the
// caller owns or the shared handle (packvideo/dezizidado/handle.hpp); none
// takes a configuration lock.
//
// Blocking: pv_storage_json reads the segments folder; play_start waits for
// two or three cloud requests; the pairing functions read and write one
// file. Everything else is pure.
//
// The records the inner code shares (PvSettingsForm, PlayReject, PlayStarted,
// PairingState) are in desk_types.hpp, which this header includes. The code:
// the settings form, the storage block and the modes camera in
// dezizidado/pv_commands_core.cpp;
// the state view in dezizidado/pv_state_view.cpp; play_start in
// local_play.cpp; the pairing state in pv_standalone/pairing_local.cpp.
// Code: dezizidado/{pv_commands_core,pv_state_view}.cpp local_play.cpp
//       pv_standalone/pairing_local.cpp
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "base/result.hpp"
#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/desk_types.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

class DeziZidadoHandle;
class TaskGroup;
struct HubConfig;

// ---- the camera card ---------------------------------------------------------

// Limits of the form, both ends included.
inline constexpr std::uint32_t kPvMinSide = 160;
inline constexpr std::uint32_t kPvMaxSide = 7680;
inline constexpr std::uint32_t kPvMinFps = 1;
inline constexpr std::uint32_t kPvMaxFps = 120;
inline constexpr std::int64_t kPvMinRingHours = 1;
inline constexpr std::int64_t kPvMaxRingHours = 8760;  // one year
inline constexpr std::uint64_t kPvMinCapGb = 1;
inline constexpr std::uint64_t kPvMaxCapGb = 1048576;

// Checks the form in this order and answers the first failure's text:
// picture size and frame rate (only without capture_auto), retention hours,
// disk cap, source type ("uvc" or "rtsp" once trimmed and lower-cased), and
// for "rtsp" the address (begins with "rtsp://" in any letter case, no user
// information before the host). On success the form with `source_type`
// normalised and `device` trimmed (its letter case kept).
std::expected<PvSettingsForm, std::string> check_pv_settings(const PvSettingsForm& form);

// Lays a checked form over the section: source type, device, retention
// hours, disk cap, capture_auto, and the picture size and rate only when
// capture_auto is off. `enabled` and every other field stay.
void apply_pv_settings(DeziZidadoSection& section, const PvSettingsForm& checked);

// The card's storage block for the section's segments root: "dir",
// "ringHours", "diskCapGb", "freeBytes" (null when unknown), "bytesPerHour",
// "measured", "estDaysBySpace", "estDaysByCap", "recommendedRingHours",
// "lowSpace", "capNearlyFull", "retentionUnreachable",
// "retentionUnreachableCap"; keys ascending, a number that is not finite
// written as null. Reads the folder; takes no lock.
nlohmann::json pv_storage_json(const DeziZidadoSection& section, std::uint64_t used_bytes);

// The camera whose capture modes the card shows: only for source type "uvc";
// the trimmed `device` when not empty, else the id of the default listed
// camera (never a screen-capture input); nothing otherwise.
std::optional<std::string> pv_modes_device(const DeziZidadoSection& section,
                                           const std::vector<DiscoveredDevice>& devices);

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

// ---- local play ----------------------------------------------------------------
// A page plays one recorded segment straight from this station, authorised by
// a play session row of "pack_video_fetch_requests" (packvideo/local_play.hpp
// has the whole play).

// Checks a play request and starts its task on `tasks`. The checks and their
// refusals, first failing wins: cloud section incomplete ("unsupported"),
// row read failed ("INTERNAL", logged), no row, row not open, mode other than
// "stream" ("unsupported"), no window id, window read failed ("INTERNAL",
// logged), no window, no opening time, segment gone ("file_missing"),
// segment outside the window, offset beyond the segment ("BAD_REQUEST"),
// another play running ("hub_busy", whatever its session). Times are the
// handle clock's; the segments are those of the section's segments root.
// Accepted: the play is stored in the handle, the row patched "connecting",
// and the task started with `out`.
std::expected<PlayStarted, PlayReject> play_start(
    const std::shared_ptr<DeziZidadoHandle>& handle, const HubConfig& config,
    std::string_view session_id, std::string_view file_name, std::uint64_t start_byte,
    std::shared_ptr<OutboundSender> out, TaskGroup& tasks);

}  // namespace plenwarth

namespace plenwarth::pv_standalone {

// ---- standalone pairing state ------------------------------------------------

// Hashes `code`, stamps `now` and writes the state into `dir` through
// write_atomic (folder 0700 and file 0600, created when missing). Errors:
// "配对状态序列化失败：{}", or write_atomic's.
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code,
                                        UtcTime now);
Result<PairingState> issue_pairing_code(const std::filesystem::path& dir, std::string_view code);

// Age below which a stored state for the same code is kept as it is.
inline constexpr std::chrono::seconds kPairingStateFresh{600};

// Keeps the stored state when it holds this code's hash and is younger than
// kPairingStateFresh at `now` (an issue time in the future counts as fresh):
// nothing is written and the answer is empty. Otherwise issues anew and
// answers the new state, or the issue's error.
Result<std::optional<PairingState>> ensure_pairing_code(const std::filesystem::path& dir,
                                                        std::string_view code, UtcTime now);

}  // namespace plenwarth::pv_standalone
