#pragma once
// The vision camera round on the station state (cloud slot #7, every 30 s or
// when vision_sync_wake rings): the station's `vision_cameras` rows read,
// their credential flags back-filled, the rows, logins, settings and a clock
// write-back handed to the ingest runtime, then the detection round with its
// uploads. A failed read (an answer that is not a JSON array included)
// leaves the runtime as it was and runs no detection round.
#include <memory>

#include "cloud/cloud_cfg.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

class SbClientCache;

// One round with the readiness snapshot `snap`; the client comes from
// `clients` (kept between rounds, so a settled station reuses its
// connections). Clock write-backs run as tasks of the state's task group.
void sync_vision_cameras(const std::shared_ptr<HubState>& state, const CloudCfg& snap,
                         SbClientCache& clients);

// One turn of the slot: the round when the legacy slot is ready.
void vision_sync_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients);

}  // namespace cloud
}  // namespace plenwarth
