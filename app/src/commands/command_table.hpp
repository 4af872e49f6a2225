#pragma once
// The desktop window's printer and scale commands as one table, for the
// shell's dispatcher to register. The dispatcher itself answers the listing
// and default-printer commands and the scale presets and discovery.
#include <memory>
#include <vector>

#include "commands/command.hpp"
#include "commands/config_store.hpp"
#include "commands/paper_impact.hpp"
#include "commands/scale_preview.hpp"
#include "commands/test_print.hpp"

namespace plenwarth {
class ScaleEngine;
class DeziZidadoHandle;
}  // namespace plenwarth

namespace plenwarth::commands {

struct DeviceCommandDeps {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<ScaleEngine> engine;
    std::shared_ptr<ScalePreviews> previews;
    // The print service's state (the local WebSocket server's status).
    std::function<WsStatus()> print_service;
    // The calling window's event sink.
    std::function<std::shared_ptr<EventSink>()> window;
    // The shared packing-video handle (the packing-video commands).
    std::shared_ptr<DeziZidadoHandle> dezizidado;
};

std::vector<CommandSpec> device_commands(const DeviceCommandDeps& deps);

}  // namespace plenwarth::commands
