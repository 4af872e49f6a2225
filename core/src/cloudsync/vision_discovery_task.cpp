/*
 * Feeds the network-recorder round from the station state: each tick builds its env anew, while
 * the caller's gate carries over from one tick to the next.
 */
#include "cloudsync/vision_discovery_task.hpp"

#include "cloud/cloud_timing.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

NvrDiscoveryEnv vision_discovery_env(const std::shared_ptr<HubState>& state) {
    return nvr_discovery_env(state->config, *state->vision_runtime, state->clock, hostname());
}

void vision_discovery_task_tick(const std::shared_ptr<HubState>& state, NvrSummaryGate& gate,
                                std::stop_token stop) {
    vision_discovery_tick(vision_discovery_env(state), gate, std::move(stop));
}

}  // namespace plenwarth::cloud
