#pragma once
// The packing-video supervisor on the station: `run_dezizidado` takes what the
// recording supervisor needs out of the shared station state (its
// configuration, packing-video handle and clock, and the live manager) and
// runs it until stopped (packvideo/station.hpp). The orchestrator's
// packing-video slot runs it under the restart runner.
#include <memory>
#include <stop_token>

#include "packvideo/station.hpp"

namespace plenwarth {

class HubState;

// What the station state gives packing video: its clock, its packing-video
// handle, its configuration behind its lock (copies under the read lock;
// changes, and saves, under the write lock) and the process's live manager.
PvStation pv_station(const std::shared_ptr<HubState>& state);

// The recording supervisor of the station; returns only when `stop` is
// requested (its recorders are then asked to stop).
void run_dezizidado(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth
