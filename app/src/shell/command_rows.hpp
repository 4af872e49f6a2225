#pragma once
// The station's whole command table, put together from each area's rows:
// the printer and scale rows, the shell's own rows, then the station
// window's status, pairing, identity and binding rows. Start-up builds the
// dispatcher from it; the row dump (front-end tests) prints it.
#include <memory>
#include <vector>

#include "commands/command.hpp"
#include "commands/scale_preview.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell_commands.hpp"

namespace plenwarth::shell {

// The rows over `deps.state`, with the process's one preview registry. A
// row that needs the caller's window takes it from current_call().
std::vector<commands::CommandSpec> station_command_rows(
    ShellCommandDeps deps, std::shared_ptr<commands::ScalePreviews> previews);

// The context states the station registers.
ManagedKeys station_managed_keys();

}  // namespace plenwarth::shell
