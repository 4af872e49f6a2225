#pragma once
// The cloud coordinates of packing video: which binding's organisation and
// hub row the packing-video side (and the diagnostic upload) speaks for.
// The station's entry, cloud::resolve_pv_cloud_snap, reads the shared state
// (cloudsync/cloud_snaps.hpp) and calls resolve_pv_cloud_snap_from here.
//
// Pure except for the diagnostic lines and the once-only warning, whose flag
// is one process-wide atomic; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "cloud/cloud_cfg.hpp"
#include "config/config.hpp"

namespace plenwarth::cloud {

// (organisation id, hub row id) of the roster: active entries with a device
// proof, an organisation and a hub row, grouped by trimmed organisation; the
// hint's group when it resolves to exactly one hub row, else the only group
// when it does; else nothing.
std::optional<std::pair<std::string, std::string>> pv_roster_identity(
    const std::vector<BindingEntry>& roster, std::optional<std::string_view> org_hint);

// Writes the unresolved warning once until an identity resolves again.
void warn_pv_identity_unresolved_once(std::string_view summary, std::string_view reason);

// The snapshot and whether it came from the roster (true) or the legacy slot.
using PvCloudSnap = std::optional<std::pair<CloudCfg, bool>>;

// The resolution on copies of the configuration and the roster: the roster's
// identity on the legacy slot's coordinates, else the legacy slot when it is
// ready and has a hub row id, else nothing.
PvCloudSnap resolve_pv_cloud_snap_from(const HubConfig& cfg,
                                       const std::vector<BindingEntry>& roster,
                                       std::string_view hostname);

}  // namespace plenwarth::cloud
