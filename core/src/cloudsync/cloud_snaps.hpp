#pragma once
// The station state's cloud coordinates: the readiness snapshots read out of
// the shared configuration and roster (each lock held only while copying).
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_cfg.hpp"
#include "vision/pv_cloud.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

std::optional<CloudCfg> cloud_ready(const std::shared_ptr<HubState>& state);
std::optional<CloudCfg> binding_snap(const std::shared_ptr<HubState>& state,
                                     const std::string& binding_key);
std::optional<CloudCfg> scope_snap(const std::shared_ptr<HubState>& state,
                                   const std::optional<std::string>& scope);
std::optional<std::string> pairing_api_base(const std::shared_ptr<HubState>& state);
// The packing-video cloud identity: each lock held only while copying.
PvCloudSnap resolve_pv_cloud_snap(const std::shared_ptr<HubState>& state);

}  // namespace cloud
}  // namespace plenwarth
