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
#include "packvideo/desk_types.hpp"  // IWYU pragma: export
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

// The settings form (PvSettingsForm in packvideo/desk_types.hpp;
// check_pv_settings, apply_pv_settings),
// the card's storage block (pv_storage_json) and the camera whose modes the
// card lists (pv_modes_device) are declared in packvideo/desk.hpp.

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

// ---- listed cameras ---------------------------------------------------------

// One object per listed camera: its own JSON with "identityTail" (null
// without one) and "isScreenCapture" added, keys ascending.
nlohmann::json pv_devices_json(const std::vector<DiscoveredDevice>& devices);

}  // namespace plenwarth
