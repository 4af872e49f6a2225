/*
 * Turns the packing-video section into what a recorder needs: cameras, folder names, a settings
 * text, and small cloud, device and disk decisions. The section can name its camera in two forms,
 * a list or single-camera fields, and effective_cameras reduces both to a list of entries.
 * overlaid_section goes the other way and puts one entry into the single-camera fields, the form
 * that recorder_fingerprint and source_ctx read. No state is kept between calls.
 */
#include "packvideo/dezizidado_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

namespace {

bool blank(std::string_view s) { return trim(s).empty(); }

// Both legacy cases share this and differ only in key and id. The other fields are the ones
// overlaid_section writes back, so a round trip through an entry keeps the source and capture
// values.
LocalCameraEntry legacy_entry(const DeziZidadoSection& section, std::string local_key,
                              std::optional<std::string> camera_id) {
    return LocalCameraEntry{.local_key = std::move(local_key),
                            .camera_id = std::move(camera_id),
                            .source_type = section.source_type,
                            .device_ref = section.device,
                            .width = section.width,
                            .height = section.height,
                            .fps = section.fps,
                            .capture_auto = section.capture_auto,
                            .live_enabled = section.live_enabled};
}

bool ascii_alnum_or_dash(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '-';
}

}  // namespace

std::vector<LocalCameraEntry> effective_cameras(const DeziZidadoSection& section) {
    if (!section.cameras.empty()) return section.cameras;
    if (section.camera_id && !blank(*section.camera_id)) {
        // One trimmed text serves both the key and the id: a stored " 7f " gives "cloud:7f" and
        // "7f".
        std::string id(trim(*section.camera_id));
        return {legacy_entry(section, "cloud:" + id, id)};
    }
    // With no id to build a key from, the key is a fixed text, and segment_subdir then names the
    // folder "legacy-unbound".
    if (!blank(section.device)) return {legacy_entry(section, "legacy-unbound", std::nullopt)};
    return {};
}

bool import_legacy_entry(DeziZidadoSection& section) {
    // Needed before the call below, which would return a filled list as it is and make it look
    // like an import. It also makes a second import return false.
    if (!section.cameras.empty()) return false;
    auto entries = effective_cameras(section);
    if (entries.empty()) return false;
    section.cameras = std::move(entries);
    return true;
}

std::string segment_subdir(const LocalCameraEntry& entry) {
    const std::string_view source = entry.camera_id && !blank(*entry.camera_id)
                                        ? std::string_view(*entry.camera_id)
                                        : std::string_view(entry.local_key);
    std::string out;
    out.reserve(source.size());
    // Steps by whole characters, not bytes, so a three-byte character becomes one "_" instead of
    // three. "cloud:7f" becomes "cloud_7f".
    for (std::size_t pos = 0; pos < source.size();) {
        const auto d = utf8::decode(source, pos);
        out += ascii_alnum_or_dash(d.cp) && d.valid ? static_cast<char>(d.cp) : '_';
        pos += d.len;
    }
    return out;
}

DeziZidadoSection overlaid_section(const LocalCameraEntry& entry,
                                   const DeziZidadoSection& section) {
    DeziZidadoSection out = section;
    // Assigned even when the entry has no id; otherwise the section's own id would stay and be
    // taken for this camera's.
    out.camera_id = entry.camera_id;
    out.source_type = entry.source_type;
    out.device = entry.device_ref;
    out.width = entry.width;
    out.height = entry.height;
    out.fps = entry.fps;
    out.capture_auto = entry.capture_auto;
    out.live_enabled = entry.live_enabled;
    out.cameras.clear();
    return out;
}

// Reads the single-camera fields only. The camera list and camera id are not part of the text, so
// each camera of a list needs its own overlaid section here.
std::string recorder_fingerprint(const DeziZidadoSection& section) {
    return fmt::format("{}|{}|{}|{}x{}@{}|{}|{}|auto:{}|live:{}@{}", section.source_type,
                       section.device, path_text(section.resolved_segments_dir()), section.width,
                       section.height, section.fps, section.segment_seconds, section.enabled,
                       section.capture_auto, section.live_enabled, section.live_bitrate_kbps);
}

SourceInputCtx source_ctx(const DeziZidadoSection& section,
                          std::optional<RtspCredentials> credentials,
                          std::optional<std::string> fallback_device) {
    return SourceInputCtx{.device = section.device,
                          .credentials = std::move(credentials),
                          .fallback_device = std::move(fallback_device),
                          .width = section.width,
                          .height = section.height,
                          .fps = section.fps,
                          .capture_auto = section.capture_auto};
}

std::uint8_t camera_gate(const std::optional<CloudCameraRow>& row) {
    // Tested before the station, so a disabled row without a station gives 2 and not 1.
    if (!row || !row->enabled) return 2;
    if (!row->station_id || blank(*row->station_id)) return 1;
    return 0;
}

std::string_view camera_gate_reason(std::uint8_t gate) {
    switch (gate) {
        case 0: return "record";
        case 1: return "station_not_bound";
        default: return "cloud_disabled";
    }
}

std::optional<std::string> resolve_local_key(const std::vector<CameraIdentityEntry>& map,
                                             const DiscoveredDevice& device) {
    // A stable id is returned without looking in the map, so the key may have no identity entry
    // yet.
    if (device.stable_id && !device.stable_id->empty()) return *device.stable_id;
    std::vector<const CameraIdentityEntry*> found;
    for (const auto& e : map) {
        if (e.descriptor != device.id || e.label != device.label) continue;
        // A port path rules an entry out only when both sides know theirs; an entry stored without
        // one stays a candidate.
        if (device.port_path && !e.port_path.empty() && e.port_path != *device.port_path) continue;
        found.push_back(&e);
    }
    if (found.empty()) return std::nullopt;
    // Identical cameras share id and label, so only the port can tell them apart. For a device at
    // "1-2" and entries with "" and "1-2", both pass the filter and the second is chosen here,
    // though the first comes earlier.
    if (found.size() > 1 && device.port_path) {
        for (const auto* e : found) {
            if (e->port_path == *device.port_path) return e->local_key;
        }
    }
    return found.front()->local_key;
}

std::uint64_t retention_cap_bytes(std::uint64_t disk_cap_gb) {
    return disk_cap_bytes(std::max<std::uint64_t>(disk_cap_gb, 1));
}

std::uint64_t disk_cap_bytes(std::uint64_t disk_cap_gb) {
    // 2^34 GiB is 2^64 bytes, one more than 64 bits hold, and the shift would give 0. Below that
    // it is exact: 3 gives 3,221,225,472.
    if (disk_cap_gb >= (std::uint64_t{1} << 34)) return std::numeric_limits<std::uint64_t>::max();
    return disk_cap_gb << 30;
}

}  // namespace plenwarth
