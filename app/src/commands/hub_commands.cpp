/*
 * Binds the desktop commands to the shared station state. The store forwards each look and edit to
 * the state's own lock, and hub_device_deps() packs that store with the state's engine and handle
 * for the device commands. The port takeover depends on its order: identify the owner, end it,
 * wait for the port, record the takeover, then start the server.
 */
#include "commands/hub_commands.hpp"

#include <fmt/format.h>

#include "localapi/probe.hpp"
#include "localapi/ws.hpp"
#include "logging/port_owner.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

HubConfigStore::HubConfigStore(std::shared_ptr<HubState> state) : state_(std::move(state)) {}

void HubConfigStore::with_write(const std::function<void(HubConfig&)>& edit) {
    state_->config.write([&](HubConfig& c) { edit(c); });
}

void HubConfigStore::with_read(const std::function<void(const HubConfig&)>& look) const {
    state_->config.read([&](const HubConfig& c) { look(c); });
}

DeviceCommandDeps hub_device_deps(const std::shared_ptr<HubState>& state,
                                  std::shared_ptr<ScalePreviews> previews,
                                  std::function<std::shared_ptr<EventSink>()> window) {
    DeviceCommandDeps deps;
    deps.store = std::make_shared<HubConfigStore>(state);
    deps.engine = state->scale_engine;
    deps.previews = std::move(previews);
    // A weak reference: the commands must not keep the state alive on their own.
    std::weak_ptr<HubState> weak = state;
    deps.print_service = [weak] {
        // Once the state is gone, the service reads as failed.
        auto s = weak.lock();
        return s ? s->ws_status() : WsStatus::Failed;
    };
    deps.window = std::move(window);
    deps.dezizidado = state->dezizidado_handle;
    return deps;
}

Result<nlohmann::json> cmd_force_takeover_port(const std::shared_ptr<HubState>& state) {
    // Checked first, so a port held by this state's running server is not looked up as someone
    // else's.
    if (state->ws_status() == WsStatus::Running)
        return nlohmann::json{{"alreadyRunning", true}, {"ok", true}};
    const std::uint16_t port = ws_port();
    PortOwnerInfo owner = lookup_port_owner(port);
    // Both refusals come before anything is ended: the owner must be of kind OwnLegacy, and its
    // pid must be known, since the terminate call dereferences it.
    if (owner.kind != PortOwnerKind::OwnLegacy)
        return fail(fmt::format("占用端口的不是自家旧版 Plenwarth（定性 {}），不能强制结束",
                                to_string(owner.kind)));
    if (!owner.pid) return fail("占端口的进程身份不明确，不能强制结束");
    if (!terminate_port_owner(*owner.pid)) return fail("没能结束旧版 Plenwarth，请重启电脑后再试");
    wait_loopback_port_free(port);
    state->set_port_takeover(owner);
    // The flag is copied out, so the read lock is released before the server starts.
    const bool lan = state->config.read([](const HubConfig& c) { return c.hub.lan_mode; });
    spawn_ws_serve(state, lan);
    return nlohmann::json{{"ok", true}};
}

}  // namespace plenwarth::commands
