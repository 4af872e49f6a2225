#pragma once
// The station state's cloud coordinates: the readiness snapshots read out of
// the shared configuration and roster (each lock held only while copying).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A loop's note of a data-service address that fails validate_supabase_url:
// one warning per address, "<who>：数据服务地址不可用（<address>），<wait>s
// 后重查", however often the loop looks at it; a usable address arms the
// note again. One per loop; not thread-safe.
class UnusableAddressNote {
public:
    void unusable(std::string_view who, std::string_view address, std::chrono::seconds wait);
    void usable() { last_.reset(); }

private:
    std::optional<std::string> last_;
};

}  // namespace cloud
}  // namespace plenwarth
