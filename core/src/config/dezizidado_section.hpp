#pragma once
// The packing-video settings: the [dezizidado] table of config.toml with its
// camera entries, and the entry type of the top-level camera_identity_map list.
//
// Reading: every key may be missing and takes the default shown beside its
// member; the only required keys are `local_key` of a camera entry and
// `descriptor`, `label` and `local_key` of an identity entry. Values are
// checked for type and range only. Each record is also accepted as a
// positional array in field order, like every record of config.toml.
// Writing: fields in the order below; absent optionals and an empty `cameras`
// list are left out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace plenwarth {

// The value a missing `source_type` takes ("uvc").
std::string default_source_type();
// The value a missing `inference_mode` takes ("local").
std::string default_inference_mode();

// One locally configured packing camera.
struct LocalCameraEntry {
    std::string local_key;  // required: "cloud:<id>", "legacy-unbound", "map:<uuid>" or a stable id
    std::optional<std::string> camera_id;  // cloud camera bound to this camera
    std::string source_type = default_source_type();
    std::string device_ref;      // device reference, as `device` of the section
    std::uint32_t width = 1280;  // capture width in pixels
    std::uint32_t height = 720;  // capture height in pixels
    std::uint32_t fps = 30;      // capture frame rate
    bool capture_auto = false;   // open the source without forcing size and rate
    bool live_enabled = true;    // also serve the live-viewing output

    bool operator==(const LocalCameraEntry&) const = default;
    static const rec::Schema<LocalCameraEntry>& schema();
};

// Ties one physical video device to the local key of a camera.
struct CameraIdentityEntry {
    std::string descriptor;  // required: the device's id as the device listing gives it
    std::string port_path;   // the device's port path; empty when the listing gives none
    std::string label;       // required: the device's name as listed
    std::string local_key;   // required: the local key of the camera this device is
    std::optional<std::string> capability_override;  // replaces the listed capability text

    bool operator==(const CameraIdentityEntry&) const = default;
    static const rec::Schema<CameraIdentityEntry>& schema();
};

// The [dezizidado] table. A default-constructed section is the default section
// (also what an absent table reads as).
struct DeziZidadoSection {
    bool enabled = false;                             // packing-video mode on
    std::string source_type = default_source_type();  // legacy single camera: kind of source
    std::string device;                               // legacy single camera: device reference
    std::optional<std::string> camera_id;             // legacy single camera: bound cloud camera
    std::uint32_t width = 1280;                       // capture width in pixels
    std::uint32_t height = 720;                       // capture height in pixels
    std::uint32_t fps = 30;                           // capture frame rate
    bool capture_auto = false;               // open the source without forcing size and rate
    bool live_enabled = true;                // also serve the live-viewing output
    std::uint32_t live_bitrate_kbps = 1500;  // bit rate of the live output
    std::string segments_dir;  // root of the segments; blank: the data directory's "dezizidado"
    std::uint64_t disk_cap_gb = 100;                        // retention cap in GiB
    std::int64_t ring_hours = 72;                           // retention age in hours
    std::uint32_t segment_seconds = 60;                     // length of one segment file
    std::string inference_mode = default_inference_mode();  // "edge" selects the remote box
    std::string inference_endpoint;         // base address of the remote inference box
    std::vector<LocalCameraEntry> cameras;  // the locally configured cameras

    // Defined in dezizidado_section.cpp, so that the sources that copy a section do not each
    // compile its members' copy, comparison and destruction.
    DeziZidadoSection();
    DeziZidadoSection(const DeziZidadoSection&);
    DeziZidadoSection(DeziZidadoSection&&) noexcept;
    DeziZidadoSection& operator=(const DeziZidadoSection&);
    DeziZidadoSection& operator=(DeziZidadoSection&&) noexcept;
    ~DeziZidadoSection();
    bool operator==(const DeziZidadoSection&) const;
    static const rec::Schema<DeziZidadoSection>& schema();

    // The segments root: `segments_dir` without surrounding white space, or
    // config_dir()/"dezizidado" when that is blank. Never fails; creates nothing.
    std::filesystem::path resolved_segments_dir() const;
};

}  // namespace plenwarth
