#pragma once
// The status view's service facts and the edge computer block's host facts.
// Neither changes anything and neither fails.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "logging/hostinfo.hpp"
#include "logging/port_owner.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

class CommandExecutor;

// The owner's to_json(), null when there is none (the status views'
// "port_owner" and "port_takeover").
nlohmann::json port_owner_json(const std::optional<PortOwnerInfo>& owner);

// {"paired", "port_owner", "port_takeover", "printer_count", "version",
// "ws_state"} (keys in byte order). Takes the configuration and then the
// roster read lock, one after the other.
nlohmann::json hub_info(const HubState& state);

// The host information to answer: `collect` run through `exec`'s blocking
// pool; when that job ends abnormally, empty texts and null figures.
HostInfo collect_host_info_on(CommandExecutor& exec, const std::function<HostInfo()>& collect);

// collect_host_info_on(...).to_json().
nlohmann::json host_info(CommandExecutor& exec,
                         const std::function<HostInfo()>& collect = collect_host_info);

}  // namespace plenwarth::commands
