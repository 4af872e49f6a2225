#pragma once
// The desktop window's scale commands: register, default and remove a
// configured scale, read a weight once (a configured scale, unsaved settings,
// or a USB-HID scale directly), and the printer discovery command of the
// same family. Configuration changes are saved before the command answers.
#include <memory>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/config_store.hpp"
#include "config/scales.hpp"

namespace plenwarth {
class ScaleEngine;
class HidBackend;
struct ScaleReading;
}  // namespace plenwarth

namespace plenwarth::commands {

// A copy of the first configured scale with exactly this id, or
// "找不到这台电子秤，请先添加这台秤". Holds the read lock only while it copies.
std::expected<ScaleEntry, std::string> lookup_scale_entry(const ConfigStore& store,
                                                          const std::string& device_id);

// {"weight_g", "unit", "stable"} in this order; a non-finite weight is null.
nlohmann::ordered_json reading_to_page_json(const ScaleReading& r);

CommandResult register_scale(ConfigStore& store, const ScaleEntry& entry);
CommandResult set_default_scale(ConfigStore& store, const std::string& device_id);
CommandResult remove_scale(ConfigStore& store, const std::string& device_id);
// Reads through the engine (5 s time-out) on the executor's blocking pool.
CommandResult scale_test_read(ConfigStore& store, ScaleEngine& engine, CommandExecutor& exec,
                              const std::string& device_id);
CommandResult scale_probe_read(ScaleEngine& engine, CommandExecutor& exec, const ScaleEntry& entry);

struct ScaleCommandDeps {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<ScaleEngine> engine;
    std::shared_ptr<HidBackend> hid;  // for the direct HID read; null: the station's hidapi
};

// cmd_register_scale, cmd_set_default_scale, cmd_remove_scale,
// cmd_scale_test_read, cmd_scale_probe_read, cmd_read_scale_weight and
// cmd_discover_printers.
std::vector<CommandSpec> scale_commands(ScaleCommandDeps deps);

}  // namespace plenwarth::commands
