#pragma once
// The still-frame pipeline's cloud roster on the station state (cloud slot
// #12, riding on the pipeline's #11: 30 s, waiting first), with the
// packing-video cloud coordinates and a copy of the packing-camera section.
#include <memory>

namespace plenwarth {

class HubState;

namespace cloud {

class SbClientCache;

// One round (vision/frame_roster.hpp); the client comes from `clients`.
void frame_roster_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients);

}  // namespace cloud
}  // namespace plenwarth
