#pragma once
// The operations over the packing-video settings (the records themselves live
// in config/dezizidado_section.hpp, as part of the whole configuration): the
// cameras to record, the legacy single-camera import, each camera's segment
// folder name and recording section, the recorder fingerprint, the source
// context, the cloud gate of a camera and the local key of a listed device.
//
// All pure (import_legacy_entry changes only the section it is given), never
// failing, and callable from any thread on values the caller owns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/video_source.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "config/camera_secrets.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth {

// The cameras to record: `cameras` when it is not empty; else one entry made
// from the legacy fields: "cloud:<id>" when `camera_id` is not blank (the id
// trimmed), else "legacy-unbound" when `device` is not blank; else none.
// The entry copies source type and device as stored and the capture settings.
std::vector<LocalCameraEntry> effective_cameras(const DeziZidadoSection& section);

// Fills an empty `cameras` with the legacy entry of effective_cameras and
// returns true; false (nothing changed) when `cameras` is not empty or there
// is no legacy entry. The legacy fields stay.
bool import_legacy_entry(DeziZidadoSection& section);

// The folder of the camera's segments under the segments root: the camera id
// (as stored) when it is not blank, else the local key, with every character
// other than ASCII letters, digits and "-" written as one "_".
std::string segment_subdir(const LocalCameraEntry& entry);

// A copy of the section carrying the entry's camera: its camera id (absent
// when the entry has none), source type, device and capture settings; no
// `cameras`. Recording, retention and inference settings stay the section's.
DeziZidadoSection overlaid_section(const LocalCameraEntry& entry, const DeziZidadoSection& section);

// "{source_type}|{device}|{segments root}|{w}x{h}@{fps}|{segment_seconds}|
// {enabled}|auto:{capture_auto}|live:{live_enabled}@{live_bitrate_kbps}", texts
// as stored, the root with bytes that are not UTF-8 replaced. Changes whenever
// a setting the recorder depends on changes; holds no secret.
std::string recorder_fingerprint(const DeziZidadoSection& section);

// The disk cap in bytes: `disk_cap_gb` GiB, or the largest 64-bit value from
// 2^34 GiB on.
std::uint64_t disk_cap_bytes(std::uint64_t disk_cap_gb);

// The cap retention applies (and the recorder status reports):
// disk_cap_bytes, a cap of 0 GB counting as 1 (the settings form's minimum).
std::uint64_t retention_cap_bytes(std::uint64_t disk_cap_gb);

// The source context of the section's camera: `device` as stored, the
// credentials and the fallback device unchanged, and the capture settings.
SourceInputCtx source_ctx(const DeziZidadoSection& section,
                          std::optional<RtspCredentials> credentials,
                          std::optional<std::string> fallback_device);

// The cloud gate of a camera from its cloud row: 2 without a row or when the
// row is not enabled; 1 when its station id is absent or blank; else 0.
std::uint8_t camera_gate(const std::optional<CloudCameraRow>& row);

// The reason code the supervisor reports for a gate value: "record" (0),
// "station_not_bound" (1), "cloud_disabled" (2 and anything else).
std::string_view camera_gate_reason(std::uint8_t gate);

// The local key of a listed device: its non-empty stable id; else the key of
// the identity entry with the device's id and label (and, where both sides
// have one, its port path), preferring among several the entries whose port
// path equals the device's; the first in map order wins. Absent when none.
std::optional<std::string> resolve_local_key(const std::vector<CameraIdentityEntry>& map,
                                             const DiscoveredDevice& device);

}  // namespace plenwarth
