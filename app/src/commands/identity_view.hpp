#pragma once
// The identity card's record: who this station is, as the back end decides
// it (which name wins, where the short code comes from, the connection state,
// the duty lines). The page only renders it.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "config/config.hpp"
#include "logging/hostinfo.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

class CommandExecutor;

// Everything the record is computed from, copied out of the shared state.
struct IdentityInputs {
    HubConfig config;
    std::vector<BindingEntry> roster;  // roster order
    HostInfo host;                     // empty host name and os when collection failed
    std::optional<CloudCameraHint> hint;
    std::optional<bool> cloud_desired;  // nothing: the cloud has not answered
};

// The record: twelve keys in byte order ("dimensioningLine", "displayName",
// "label", "machineName", "orgLines", "platform", "renameKey", "shortId",
// "shortIdIsLocal", "state", "stationLine", "version"). Never fails.
nlohmann::json identity_view(const IdentityInputs& in);

// Reads the configuration, the roster, fresh host information (through
// `exec`'s blocking pool) and the packing-video handle, then identity_view().
nlohmann::json get_identity_view(const HubState& state, CommandExecutor& exec,
                                 const std::function<HostInfo()>& collect = collect_host_info);

}  // namespace plenwarth::commands
