/*
 * Reads the cloud coordinates out of the shared station state. Each function copies the
 * configuration, and where needed the roster, and hands the copies with the host name to an
 * overload that works on plain values. The two copies are taken one after the other, so a change
 * in between can show in one and not in the other.
 */
#include "cloudsync/cloud_snaps.hpp"

#include <spdlog/spdlog.h>

#include "base/log_field.hpp"
#include "cloud/cloud_timing.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

namespace {

HubConfig config_copy(const std::shared_ptr<HubState>& state) {
    return state->config.read([](const HubConfig& c) { return c; });
}

std::vector<BindingEntry> roster_copy(const std::shared_ptr<HubState>& state) {
    return state->bindings.read([](const BindingsStore& s) { return s.entries(); });
}

}  // namespace

std::optional<CloudCfg> cloud_ready(const std::shared_ptr<HubState>& state) {
    return cloud_ready(config_copy(state), hostname());
}

std::optional<CloudCfg> binding_snap(const std::shared_ptr<HubState>& state,
                                     const std::string& binding_key) {
    const auto cfg = config_copy(state);
    return binding_snap(cfg, roster_copy(state), binding_key, hostname());
}

std::optional<CloudCfg> scope_snap(const std::shared_ptr<HubState>& state,
                                   const std::optional<std::string>& scope) {
    // No scope means the configuration's own slot; a scope that is set, even to an empty string,
    // is looked up as a binding key.
    if (!scope) return cloud_ready(state);
    return binding_snap(state, *scope);
}

std::optional<std::string> pairing_api_base(const std::shared_ptr<HubState>& state) {
    const auto cfg = config_copy(state);
    return pairing_api_base(cfg, roster_copy(state));
}

PvCloudSnap resolve_pv_cloud_snap(const std::shared_ptr<HubState>& state) {
    const auto cfg = config_copy(state);
    return resolve_pv_cloud_snap_from(cfg, roster_copy(state), hostname());
}

void UnusableAddressNote::unusable(std::string_view who, std::string_view address,
                                   std::chrono::seconds wait) {
    // Only the last address is remembered: A, A, B, A with no usable() in between warns three
    // times.
    if (last_ == address) return;
    last_ = std::string(address);
    spdlog::warn("{}：数据服务地址不可用（{}），{}s 后重查", who, log_field(address), wait.count());
}

}  // namespace plenwarth::cloud
