/*
 * Describes the packing-video settings, their local cameras and the camera identity rows as
 * records for config.toml, and works out where video segments go. The section's schema takes in
 * the camera entries through its cameras list, while the identity rows hang directly on HubConfig.
 * The segment directory is resolved anew at each call, so the stored text stays as it was entered.
 */
#include "config/dezizidado_section.hpp"

#include "base/text.hpp"
#include "config/paths.hpp"

namespace plenwarth {

// Defaulted outside the class, so the member-wise code is built in this source alone. A new member
// is covered here without a change, but still needs a row in schema() to be kept in the file.
DeziZidadoSection::DeziZidadoSection() = default;
DeziZidadoSection::DeziZidadoSection(const DeziZidadoSection&) = default;
// HubConfig's noexcept move also moves this section; a member whose move throws would end the
// program.
DeziZidadoSection::DeziZidadoSection(DeziZidadoSection&&) noexcept = default;
DeziZidadoSection& DeziZidadoSection::operator=(const DeziZidadoSection&) = default;
DeziZidadoSection& DeziZidadoSection::operator=(DeziZidadoSection&&) noexcept = default;
DeziZidadoSection::~DeziZidadoSection() = default;
bool DeziZidadoSection::operator==(const DeziZidadoSection&) const = default;

std::string default_source_type() { return "uvc"; }
std::string default_inference_mode() { return "local"; }

// An entry may lack camera_id, and that decides how HubConfig::remove_pack_camera() matches it:
// with an id by the id alone, without one by device_ref. An entry with id "c1" and device_ref
// "/dev/video0" therefore stays when only the device "/dev/video0" is selected.
const rec::Schema<LocalCameraEntry>& LocalCameraEntry::schema() {
    using S = LocalCameraEntry;
    static const rec::Schema<S> s{"LocalCameraEntry",
                                  {
                                      rec::required("local_key", &S::local_key),
                                      rec::field("camera_id", &S::camera_id),
                                      rec::field("source_type", &S::source_type),
                                      rec::field("device_ref", &S::device_ref),
                                      rec::field("width", &S::width),
                                      rec::field("height", &S::height),
                                      rec::field("fps", &S::fps),
                                      rec::field("capture_auto", &S::capture_auto),
                                      rec::field("live_enabled", &S::live_enabled),
                                  }};
    return s;
}

// Without port_path or capability_override a row is still complete; descriptor, label and
// local_key must be present.
const rec::Schema<CameraIdentityEntry>& CameraIdentityEntry::schema() {
    using S = CameraIdentityEntry;
    static const rec::Schema<S> s{"CameraIdentityEntry",
                                  {
                                      rec::required("descriptor", &S::descriptor),
                                      rec::field("port_path", &S::port_path),
                                      rec::required("label", &S::label),
                                      rec::required("local_key", &S::local_key),
                                      rec::field("capability_override", &S::capability_override),
                                  }};
    return s;
}

const rec::Schema<DeziZidadoSection>& DeziZidadoSection::schema() {
    using S = DeziZidadoSection;
    // An empty camera list is left out of the file, for the same reason as the lists in
    // HubConfig's schema: a "[[dezizidado.cameras]]" table added by hand must not clash with a
    // "cameras = []" line.
    static const rec::Schema<S> s{"DeziZidadoSection",
                                  {
                                      rec::field("enabled", &S::enabled),
                                      rec::field("source_type", &S::source_type),
                                      rec::field("device", &S::device),
                                      rec::field("camera_id", &S::camera_id),
                                      rec::field("width", &S::width),
                                      rec::field("height", &S::height),
                                      rec::field("fps", &S::fps),
                                      rec::field("capture_auto", &S::capture_auto),
                                      rec::field("live_enabled", &S::live_enabled),
                                      rec::field("live_bitrate_kbps", &S::live_bitrate_kbps),
                                      rec::field("segments_dir", &S::segments_dir),
                                      rec::field("disk_cap_gb", &S::disk_cap_gb),
                                      rec::field("ring_hours", &S::ring_hours),
                                      rec::field("segment_seconds", &S::segment_seconds),
                                      rec::field("inference_mode", &S::inference_mode),
                                      rec::field("inference_endpoint", &S::inference_endpoint),
                                      rec::field("cameras", &S::cameras, {.skip_empty = true}),
                                  }};
    return s;
}

// Neither creates nor checks the directory. A relative text stays relative, so it depends on the
// working directory of the process.
std::filesystem::path DeziZidadoSection::resolved_segments_dir() const {
    std::string_view dir = trim(segments_dir);
    // A blank setting means the default: "   " gives the "dezizidado" directory under
    // config_dir(), while " /data/video " gives "/data/video".
    if (dir.empty()) return join_path(config_dir().string(), "dezizidado");
    return std::filesystem::path(std::string(dir));
}

}  // namespace plenwarth
