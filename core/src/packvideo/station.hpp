#pragma once
// Packing video on the station: the recording supervisor and the standalone
// supervisor, each wired to the station's own neighbours (the real recorder
// and its confirmed stop, the stub sweep, the release-debt retry, the stall
// watchdog, the cloud ticks, the camera statuses and the status beacon; in
// standalone mode the recorder, its confirmed stop and the LAN retrieval
// listener). The station's cloud side runs them in its packing-video and
// standalone slots and hands over only what the shared station state holds
// (`PvStation`); everything else is this area's.
//
// Blocking: both run_* functions return only when their stop is requested.
// Thread safety: a `PvStation`'s functions may be called from any thread.
#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock.hpp"
#include "config/config.hpp"

namespace plenwarth {

class DeziZidadoHandle;
struct SupervisorDeps;  // packvideo/dezizidado/supervisor.hpp
namespace pv_standalone {
struct StandaloneDeps;  // packvideo/pv_standalone/supervisor.hpp
}

// What the station gives packing video.
struct PvStation {
    std::shared_ptr<Clock> clock = system_clock();
    // The station's packing-video handle.
    std::shared_ptr<DeziZidadoHandle> handle;
    // A copy of the whole configuration, taken under its read lock.
    std::function<HubConfig()> read_config;
    // Runs `change` under the configuration's write lock and saves the record
    // when it answers true; the lock is held only for the change and the save.
    std::function<void(const std::function<bool(HubConfig&)>& change)> change_config;
    // Starts the live-view manager of the process, to run until its stop (the
    // first recording supervisor of the process calls it once).
    std::function<void(std::stop_token stop)> start_live_manager;
};

// The recording supervisor with the station's neighbours; returns only when
// `stop` is requested (its recorders are then asked to stop).
void run_recording_supervisor(const PvStation& station, std::stop_token stop);

// The standalone supervisor with the station's neighbours; returns only when
// `stop` is requested (its recorder is then stopped and confirmed gone).
void run_standalone_supervisor(const PvStation& station, std::stop_token stop);

// The neighbour sets the two run with, for callers that replace some of them
// (tests and benchmarks).
SupervisorDeps station_supervisor_deps(const PvStation& station);
pv_standalone::StandaloneDeps station_standalone_deps(const PvStation& station);

}  // namespace plenwarth
