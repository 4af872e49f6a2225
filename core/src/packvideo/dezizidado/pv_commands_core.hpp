#pragma once
// What the desktop window's packing-video commands compute without the shell:
// the check of the camera settings form and its effect on the section, the
// storage estimate of the camera card with the folder facts it is built from,
// and the listed-camera array of the card.
//
// Every function here is pure or reads only the file system (never a
// configuration lock): callers pass copies they own. None fails its caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "camera/video_source.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

// ---- the settings form ------------------------------------------------------

// The form of the packing camera's settings as the page sends it.
struct PvSettingsForm {
    bool enabled = false;  // accepted, never applied: the cloud switches recording
    std::string source_type;
    std::string device;
    std::int64_t ring_hours = 0;
    std::uint64_t disk_cap_gb = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool capture_auto = false;
};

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

// ---- storage estimate -------------------------------------------------------

// At most this many of the newest segment files are measured.
inline constexpr std::size_t kStorageMaxSamples = 20;
// Files of at most this size are stubs and not measured.
inline constexpr std::uint64_t kStorageMinSampleBytes = 65535;
// Bits per pixel of every frame the estimate assumes without measurements:
// 7/100 (0.07), kept as a fraction so whole figures come out whole.
inline constexpr double kStorageBitsPerPixelNum = 7;
inline constexpr double kStorageBitsPerPixelDen = 100;

// The sizes of the newest "seg-*.mp4" files directly in `dir` (no sub-folder)
// larger than kStorageMinSampleBytes, newest first (equal times keep the
// listing's order), at most kStorageMaxSamples. A file whose time cannot be
// read counts as written at the epoch; an unreadable folder gives none.
std::vector<std::uint64_t> storage_samples(const std::filesystem::path& dir);

// The bytes available to the user on the file system of `dir`, or of its
// nearest ancestor that can be queried; nothing when none can.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& dir);

struct StorageEstimate {
    double bytes_per_hour = 0;
    bool measured = false;
    double est_days_by_space = 0;
    double est_days_by_cap = 0;
    std::int64_t recommended_ring_hours = 24;
    bool low_space = false;
    bool cap_nearly_full = false;
    bool retention_unreachable = false;
    bool retention_unreachable_cap = false;
};

// The recording rate and what the folder can keep. Measured (sum of sizes x
// 3600 / (segment_seconds x count)) from 3 samples on, else estimated from the
// picture: fps x width x height x 0.07 bits / 8 x 3600 (1280x720@30: 870,912,000). The
// recommendation is the largest of 720, 336, 168, 72 hours that fits both
// the cap and half the free space, else 24 (and low_space).
StorageEstimate estimate_storage(const std::vector<std::uint64_t>& sample_sizes,
                                 std::uint64_t free_bytes, std::uint64_t cap_bytes,
                                 std::uint64_t used_bytes, std::int64_t ring_hours,
                                 std::uint32_t segment_seconds, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t fps);

// The card's storage block for the section's segments root: "dir",
// "ringHours", "diskCapGb", "freeBytes" (null when unknown), "bytesPerHour",
// "measured", "estDaysBySpace", "estDaysByCap", "recommendedRingHours",
// "lowSpace", "capNearlyFull", "retentionUnreachable",
// "retentionUnreachableCap"; keys ascending, a number that is not finite
// written as null. Reads the folder; takes no lock.
nlohmann::json pv_storage_json(const DeziZidadoSection& section, std::uint64_t used_bytes);

// ---- listed cameras ---------------------------------------------------------

// One object per listed camera: its own JSON with "identityTail" (null
// without one) and "isScreenCapture" added, keys ascending.
nlohmann::json pv_devices_json(const std::vector<DiscoveredDevice>& devices);

// The camera whose capture modes the card shows: only for source type "uvc";
// the trimmed `device` when not empty, else the id of the default listed
// camera (never a screen-capture input); nothing otherwise.
std::optional<std::string> pv_modes_device(const DeziZidadoSection& section,
                                           const std::vector<DiscoveredDevice>& devices);

}  // namespace plenwarth
