#pragma once
// The desktop commands bound to the station's one shared state: the same
// configuration the local API serves (behind the state's read-write lock),
// the one scale engine, and the print service status of the WebSocket server.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/command_table.hpp"

namespace plenwarth {
class HubState;
}  // namespace plenwarth

namespace plenwarth::commands {

// The station state's configuration as the commands' store.
class HubConfigStore final : public ConfigStore {
public:
    explicit HubConfigStore(std::shared_ptr<HubState> state);
    void with_write(const std::function<void(HubConfig&)>& edit) override;
    void with_read(const std::function<void(const HubConfig&)>& look) const override;

private:
    std::shared_ptr<HubState> state_;
};

// Dependencies of the device commands over the shared state and the process's
// one preview registry. `window` gives the event sink of the calling window
// (may give null before one exists).
DeviceCommandDeps hub_device_deps(const std::shared_ptr<HubState>& state,
                                  std::shared_ptr<ScalePreviews> previews,
                                  std::function<std::shared_ptr<EventSink>()> window);

// The desktop window's forced takeover of the local API port: ends an older
// build of this program that holds the port and starts a new server thread.
// Answers {"alreadyRunning": true, "ok": true} while the server runs, else
// {"ok": true}, or one of the refusal texts. Blocks (up to about 5 s).
Result<nlohmann::json> cmd_force_takeover_port(const std::shared_ptr<HubState>& state);

}  // namespace plenwarth::commands
