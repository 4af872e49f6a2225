/*
 * Joins the rows of the command areas into one list and names the states those rows may ask for.
 * The dispatcher compares each row's context with these names when the command is called, so a
 * context name set here has to be in station_managed_keys() too. Row names must be unique across
 * the areas, since Dispatcher::create() refuses a table with a repeated name.
 */
#include "shell/command_rows.hpp"

#include "commands/command_table.hpp"
#include "commands/dim_commands.hpp"
#include "commands/hub_commands.hpp"
#include "commands/selfcheck_commands.hpp"
#include "commands/station_settings.hpp"
#include "commands/station_view_rows.hpp"
#include "updater/updater.hpp"

namespace plenwarth::shell {

std::vector<commands::CommandSpec> station_command_rows(
    ShellCommandDeps deps, std::shared_ptr<commands::ScalePreviews> previews) {
    // Looks the call up each time it runs, so it gives the window of the command being handled on
    // that thread, and null outside a call.
    auto window = [] {
        const CallContext* call = current_call();
        return call != nullptr ? call->window : nullptr;
    };
    std::vector<commands::CommandSpec> rows = commands::device_commands(
        commands::hub_device_deps(deps.state, std::move(previews), window));
    // The context the device rows use: the shared state, except where noted.
    for (auto& r : rows) {
        if (r.name == "cmd_discover_printers" || r.name == "cmd_read_scale_weight" ||
            r.name == "cmd_open_camera_privacy_settings")
            r.context = {};
        else if (r.name == "cmd_start_scale_preview")
            r.context = {"state", "previews"};
        else if (r.name == "cmd_stop_scale_preview")
            r.context = {"previews"};
        else
            r.context = {"state"};
    }
    for (auto& r : commands::selfcheck_commands(deps.state)) rows.push_back(std::move(r));
    for (auto& r : commands::dim_commands(deps.state)) rows.push_back(std::move(r));
    for (auto& r : commands::station_settings_commands(deps.state)) rows.push_back(std::move(r));
    // State and clock are copied here because deps is moved into shell_commands() before the view
    // rows are built.
    commands::StationViewDeps views;
    views.state = deps.state;
    views.clock = deps.clock;
    for (auto& r : shell_commands(std::move(deps))) rows.push_back(std::move(r));
    for (auto& r : commands::station_view_commands(std::move(views))) rows.push_back(std::move(r));
    for (auto& r : updater::status_commands(updater::registered_service()))
        rows.push_back(std::move(r));
    return rows;
}

// The dispatcher keeps the list it is created with: a service registered after this call is not in
// it, and a row whose context names "service" then gets an error reply.
ManagedKeys station_managed_keys() {
    ManagedKeys keys{{"state", "mode", "previews", "app"}};
    // The updater's service, once its start-up has registered it.
    if (updater::registered_service().service) keys.keys.push_back("service");
    return keys;
}

}  // namespace plenwarth::shell
