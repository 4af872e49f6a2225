#pragma once
// The packing-video supervisor on the station: `run_dezizidado` takes what the
// recording supervisor needs out of the shared station state (its
// configuration, packing-video handle and clock) and runs it until stopped.
// The orchestrator's packing-video slot runs it under the restart runner.
#include <memory>
#include <stop_token>

#include "packvideo/dezizidado/supervisor.hpp"

namespace plenwarth {

class HubState;

// The station's recorder: the real one on `clock`, and its confirmed stop
// (shared with the standalone supervisor).
decltype(SupervisorDeps::start_recorder) station_recorder_start(std::shared_ptr<Clock> clock);
decltype(SupervisorDeps::stop_confirmed) station_recorder_stop();

// The supervisor's neighbours on the station: the real recorder, confirmed
// stop, sweeps, debt retry, watchdog, ticks and status writers.
SupervisorDeps station_supervisor_deps(const std::shared_ptr<HubState>& state);

// The recording supervisor of the station; returns only when `stop` is
// requested (its recorders are then asked to stop).
void run_dezizidado(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth
