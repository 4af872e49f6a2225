/*
 * Gathers the facts for the status view and the host block. hub_info() copies what it needs from
 * the configuration and the bindings, each under its own read lock, and builds the JSON after both
 * are released. The host facts are collected on the blocking pool, and a failed job yields an
 * emptied record in place of an error.
 */
#include "commands/hub_info.hpp"

#include "base/build_info.hpp"
#include "commands/command.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

nlohmann::json port_owner_json(const std::optional<PortOwnerInfo>& owner) {
    return owner ? owner->to_json() : nlohmann::json(nullptr);
}

nlohmann::json hub_info(const HubState& state) {
    struct ConfigFacts {
        bool legacy_paired;
        std::size_t printers;
    };
    const auto facts = state.config.read([](const HubConfig& c) {
        return ConfigFacts{c.hub.token_hash.has_value(), c.printers.size()};
    });
    const auto roster = state.bindings.read([](const BindingsStore& s) { return s.entries(); });
    nlohmann::json j;
    j["paired"] = roster_paired(roster, facts.legacy_paired);
    j["port_owner"] = port_owner_json(state.port_owner());
    j["port_takeover"] = port_owner_json(state.port_takeover());
    j["printer_count"] = facts.printers;
    j["version"] = std::string(build_version());
    j["ws_state"] = std::string(to_string(state.ws_status()));
    return j;
}

HostInfo collect_host_info_on(CommandExecutor& exec, const std::function<HostInfo()>& collect) {
    HostInfo info;
    if (exec.run_blocking([&] { info = collect(); })) return info;
    HostInfo empty;
    // Cleared by hand so that the fallback answer names no system, whatever text a default record
    // starts with.
    empty.os.clear();
    return empty;
}

nlohmann::json host_info(CommandExecutor& exec, const std::function<HostInfo()>& collect) {
    return collect_host_info_on(exec, collect).to_json();
}

}  // namespace plenwarth::commands
