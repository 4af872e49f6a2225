#pragma once
// The packing-camera roster on the station state: each turn takes a cycle id,
// resolves the packing-video cloud coordinates from the configuration and the
// binding roster, and runs one roster cycle (vision/pv_roster.hpp) on the
// live configuration and the packing-video handle. The orchestrator runs a
// turn every 30 s, or at once on the handle's discovery refresh. Blocking.
#include <memory>

namespace plenwarth {

class HubState;

namespace cloud {

class SbClientCache;

// One turn. `clients` keeps the data-service client of the coordinates from
// one turn to the next (one per loop).
void pv_camera_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients);

}  // namespace cloud
}  // namespace plenwarth
