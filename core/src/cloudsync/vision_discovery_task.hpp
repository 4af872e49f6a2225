#pragma once
// The network-recorder job loop on the station state (vision/nvr_discovery.hpp):
// its configuration, ingest runtime and clock. The orchestrator runs one tick
// after each 15 s pause, supervised as "vision_discovery".
#include <memory>
#include <stop_token>

#include "vision/nvr_discovery.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// The round's env on the station state, with the production runners.
NvrDiscoveryEnv vision_discovery_env(const std::shared_ptr<HubState>& state);

// One round on the station state and its lines, as `gate` admits them.
void vision_discovery_task_tick(const std::shared_ptr<HubState>& state, NvrSummaryGate& gate,
                                std::stop_token stop);

}  // namespace cloud
}  // namespace plenwarth
