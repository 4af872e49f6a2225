/*
 * Sets a binding active and stamps its last-seen time inside one roster write, then starts the
 * cloud checks in the background only if both steps succeeded.
 */
#include "state/binding_activation.hpp"

#include "config/paths.hpp"
#include "selfcheck/selfcheck.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

Result<bool> activate_binding(const std::shared_ptr<HubState>& state, std::string_view key) {
    auto stored = state->bindings.write([&](BindingsStore& s) -> Result<bool> {
        auto set = s.set_state(key, BindingState::Active);
        // An error or a plain false leaves here, so an unknown key gets no last-seen time.
        if (!set || !*set) return set;
        if (auto seen = s.touch_last_seen(key, state->clock->now()); !seen)
            return fail(seen.error());
        return true;
    });
    if (stored && *stored) {
        // The task owns this copy, so the slow checks run without holding the configuration lock.
        auto cfg = std::make_shared<const HubConfig>(
            state->config.read([](const HubConfig& c) { return c.clone(); }));
        state->tasks.spawn([cfg, dir = config_dir()] { (void)rerun_cloud_checks(*cfg, dir); });
    }
    return stored;
}

}  // namespace plenwarth
