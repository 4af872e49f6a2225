#pragma once
// The desktop window's printer commands: register a printer from its device
// id, record its loaded paper, set its kind, remove it, and drop the printers
// the setup wizard left unticked. Each changes the shared configuration under
// its write lock and saves before answering; a failed save answers with the
// save's text while the change stays in memory.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/config_store.hpp"
#include "config/printers.hpp"

namespace plenwarth::commands {

// Device ids are split by `split_device_id` (config/printers.hpp).

CommandResult register_printer(ConfigStore& store, const std::string& device_id,
                               const std::string& name, bool is_default,
                               const std::optional<std::string>& kind);
CommandResult set_printer_paper(ConfigStore& store, const std::string& device_id,
                                std::optional<float> w_in, std::optional<float> h_in);
CommandResult set_printer_kind(ConfigStore& store, const std::string& device_id,
                               const std::string& kind);
CommandResult remove_printer(ConfigStore& store, const std::string& device_id);
CommandResult prune_unselected_printers(ConfigStore& store,
                                        const std::vector<std::string>& keep_ids);

// The five rows of the command table; they share `store`.
std::vector<CommandSpec> printer_commands(std::shared_ptr<ConfigStore> store);

}  // namespace plenwarth::commands
