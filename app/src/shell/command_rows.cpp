#include "shell/command_rows.hpp"

#include "commands/command_table.hpp"
#include "commands/hub_commands.hpp"

namespace plenwarth::shell {

std::vector<commands::CommandSpec> station_command_rows(
    ShellCommandDeps deps, std::shared_ptr<commands::ScalePreviews> previews) {
    auto window = [] {
        const CallContext* call = current_call();
        return call != nullptr ? call->window : nullptr;
    };
    std::vector<commands::CommandSpec> rows = commands::device_commands(
        commands::hub_device_deps(deps.state, std::move(previews), window));
    for (auto& r : shell_commands(std::move(deps))) rows.push_back(std::move(r));
    return rows;
}

ManagedKeys station_managed_keys() { return ManagedKeys{{"state", "mode", "previews", "app"}}; }

}  // namespace plenwarth::shell
