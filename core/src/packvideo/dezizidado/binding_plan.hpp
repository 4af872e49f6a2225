#pragma once
// Camera binding planning: which locally configured camera stands for which
// cloud packing-camera row, and on which listed video device.
//
// The packing-camera roster pass calls these, in this order, on its own
// copies of the section, the identity map and the device listing:
//   build_cloud_camera_hint      -> stored in the shared packing-video handle
//   ensure_identity_entries      -> new "map:<uuid>" keys for unknown devices
//   resolve_discovered           -> the listing with its local keys
//   plan_camera_bindings         -> the plans, in the order decided
//   apply_planned_bindings       -> a non-empty plan written into `cameras`
//   decide_cloud_camera_backfill -> with an empty plan, no cameras and no
//                                   legacy camera id: the one enabled row
// and saves config.toml when anything changed. Every function is pure (the
// two taking a reference change only that argument), never fails, and may run
// on any thread. Texts compare byte for byte unless trimming is named; blank
// means empty after trimming white space.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "camera/video_source.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

// One decided binding of a cloud row to a local camera entry.
struct PlannedBinding {
    std::string local_key;    // the entry that is to carry the binding
    std::string camera_id;    // the cloud row's id
    std::string source_type;  // the cloud row's source type
    std::string device_ref;   // empty: an existing entry keeps its own device reference
    std::optional<std::string> backfill_stable_id;  // the device's stable id, for a row without one
    std::optional<std::string> replaces_local_key;  // a stale entry reused for this binding

    bool operator==(const PlannedBinding&) const = default;
};

// The cloud row chosen for the legacy single camera.
struct CloudCameraBackfill {
    std::string camera_id;    // the row's id
    std::string source_type;  // the row's source type
    std::string source_ref;   // the row's source reference, empty when it has none

    bool operator==(const CloudCameraBackfill&) const = default;
};

// Appends an identity entry (descriptor = id, port path or empty, label,
// "map:" + a random UUID) for every listed device, in listing order, that has
// no non-empty stable id and that resolve_local_key does not resolve against
// the map as it is at that moment (entries appended earlier count). Existing
// entries are never changed. Returns the number appended.
std::size_t ensure_identity_entries(std::vector<CameraIdentityEntry>& map,
                                    const std::vector<DiscoveredDevice>& devices);

// The listing, same order, with every device that resolve_local_key resolves
// carrying that key. A resolved device without a stable id takes the
// capability override of the first map entry with its key, when that entry
// has one (a later entry with the same key is not consulted).
std::vector<DiscoveredDevice> resolve_discovered(const std::vector<CameraIdentityEntry>& map,
                                                 std::vector<DiscoveredDevice> devices);

// The listed device a cloud row names: the first device carrying the row's
// stable id; else the one device whose id or label equals the row's trimmed,
// non-blank source reference (none when several or none do).
std::optional<std::size_t> match_row_to_device(const CloudCameraRow& row,
                                               const std::vector<DiscoveredDevice>& devices);

// The bindings to make, from the section's effective cameras, the cloud rows
// (cloud order) and the resolved listing. A first entry bound to a camera the
// cloud no longer lists, whose key no listed device has, is stale: it may be
// reused once, to take over an entry of the same device or to carry a newly
// matched device. A row's enabled flag plays no part. Within one pass a local
// key or a device goes to at most one new binding, and an entry bound to
// another listed row is never taken by a row that only names its address.
std::vector<PlannedBinding> plan_camera_bindings(const DeziZidadoSection& section,
                                                 const std::vector<CloudCameraRow>& rows,
                                                 const std::vector<DiscoveredDevice>& devices);

// Writes the plans, in order, into `section.cameras` (a legacy-only section is
// first given its one-entry list). Each plan's camera id is taken from every
// other entry; the plan then updates its stale entry, its own entry, or the
// entry of its camera id, or appends a new entry with the section's capture
// settings and live on. An empty plan device reference keeps the entry's.
// The legacy fields and the back-fill stable ids are not touched.
void apply_planned_bindings(DeziZidadoSection& section, const std::vector<PlannedBinding>& plans);

// The summary the status views show: from the first enabled row, or the first
// row when none is enabled; with the number of rows. None without rows.
std::optional<CloudCameraHint> build_cloud_camera_hint(const std::vector<CloudCameraRow>& rows);

// The row to write into the legacy single camera: none while the section's
// camera id is present and not blank; else the one enabled row, none when no
// row or several rows are enabled.
std::optional<CloudCameraBackfill> decide_cloud_camera_backfill(
    const DeziZidadoSection& section, const std::vector<CloudCameraRow>& rows);

}  // namespace plenwarth
