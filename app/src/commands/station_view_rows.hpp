#pragma once
// The command rows behind the station window's status, pairing, identity and
// bindings cards, in the order of the dispatcher's table.
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "commands/binding_commands.hpp"
#include "commands/command.hpp"
#include "logging/hostinfo.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// What the rows reach outside the station state; tests replace each.
struct StationViewDeps {
    std::shared_ptr<HubState> state;
    std::shared_ptr<Clock> clock = system_clock();  // pairing-code times
    std::function<HostInfo()> collect_host = collect_host_info;
    SiteOpener open_site = open_with_desktop;
    MachineHttpOptions machine_http;  // the rename's cloud call
};

// cmd_get_pairing_code, cmd_regenerate_pairing_code,
// cmd_get_standalone_pairing_code, cmd_complete_setup, cmd_get_hub_info,
// cmd_get_host_info, cmd_get_identity_view, cmd_get_bindings_view,
// cmd_rename_hub, cmd_unbind_binding, cmd_force_remove_binding,
// cmd_open_binding_site.
std::vector<CommandSpec> station_view_commands(StationViewDeps deps);

}  // namespace plenwarth::commands
