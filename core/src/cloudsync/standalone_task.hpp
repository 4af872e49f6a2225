#pragma once
// Standalone mode on the station: `run_standalone` takes what the standalone
// supervisor needs out of the shared station state (the configuration lock as
// a port, the packing-video handle, the clock) and runs it until stopped.
// The orchestrator's standalone slot runs it once per process.
#include <memory>
#include <stop_token>

#include "packvideo/pv_standalone/supervisor.hpp"

namespace plenwarth {

class HubState;

// The supervisor's neighbours on the station: the configuration behind its
// lock (copies under the read lock; changes, and saves, under the write
// lock), the real recorder and its confirmed stop, the process's environment
// cache.
pv_standalone::StandaloneDeps station_standalone_deps(const std::shared_ptr<HubState>& state);

// The standalone supervisor of the station; returns only when `stop` is
// requested (its recorder is then stopped and confirmed gone).
void run_standalone(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth
