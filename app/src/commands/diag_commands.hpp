#pragma once
// The diagnostic bundle commands of the desktop window: answering a bundle
// request of the cloud and sending a bundle on the operator's initiative.
// Both run as tasks of the shell's runtime; the log extraction goes to its
// blocking pool.
#include <memory>
#include <vector>

#include "commands/command.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

// cmd_respond_diag_bundle ("requestId", "approved") and cmd_send_diag_bundle:
// null on success, the operator-facing error text otherwise.
std::vector<CommandSpec> diag_bundle_commands(std::shared_ptr<HubState> state);

}  // namespace plenwarth::commands
