#include "commands/hub_commands.hpp"

#include "state/hub_state.hpp"

namespace plenwarth::commands {

HubConfigStore::HubConfigStore(std::shared_ptr<HubState> state) : state_(std::move(state)) {}

void HubConfigStore::with_write(const std::function<void(HubConfig&)>& edit) {
    state_->config.write([&](HubConfig& c) { edit(c); });
}

void HubConfigStore::with_read(const std::function<void(const HubConfig&)>& look) const {
    state_->config.read([&](const HubConfig& c) { look(c); });
}

PrintService print_service_of(WsStatus status) {
    switch (status) {
        case WsStatus::Starting: return PrintService::Starting;
        case WsStatus::Running: return PrintService::Running;
        case WsStatus::PortInUseOwn: return PrintService::PortInUseOwn;
        case WsStatus::PortInUseOther: return PrintService::PortInUseOther;
        case WsStatus::Failed: return PrintService::Failed;
    }
    return PrintService::Failed;
}

DeviceCommandDeps hub_device_deps(const std::shared_ptr<HubState>& state,
                                  std::function<std::shared_ptr<EventSink>()> window) {
    DeviceCommandDeps deps;
    deps.store = std::make_shared<HubConfigStore>(state);
    deps.engine = state->scale_engine;
    deps.previews = std::make_shared<ScalePreviews>();
    // A weak reference: the commands must not keep the state alive on their own.
    std::weak_ptr<HubState> weak = state;
    deps.print_service = [weak] {
        auto s = weak.lock();
        return s ? print_service_of(s->ws_status()) : PrintService::Failed;
    };
    deps.window = std::move(window);
    return deps;
}

}  // namespace plenwarth::commands
