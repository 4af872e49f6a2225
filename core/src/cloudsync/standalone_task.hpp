#pragma once
// Standalone mode on the station: `run_standalone` takes what the standalone
// supervisor needs out of the shared station state (pv_station in
// cloudsync/dezizidado_task.hpp: the configuration behind its lock, the
// packing-video handle, the clock) and runs it until stopped
// (packvideo/station.hpp). The orchestrator's standalone slot runs it once
// per process.
#include <memory>
#include <stop_token>

namespace plenwarth {

class HubState;

// The standalone supervisor of the station; returns only when `stop` is
// requested (its recorder is then stopped and confirmed gone).
void run_standalone(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth
