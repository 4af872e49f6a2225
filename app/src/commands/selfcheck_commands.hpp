#pragma once
// The self-check commands of the desktop window: cmd_run_selfcheck runs every
// check, saves the report and returns it; cmd_get_selfcheck_state returns the
// last saved report, or null when there is none (or it is damaged).
#include <memory>
#include <vector>

#include "commands/command.hpp"
#include "selfcheck/runner.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// The two rows over `state`; a run uses `options` (the station's own checks
// and limits when null). The report lives in config_dir().
std::vector<CommandSpec> selfcheck_commands(std::shared_ptr<HubState> state,
                                            std::shared_ptr<const RunOptions> options = nullptr);

}  // namespace plenwarth::commands
