/*
 * Hands the station's parts to the standalone supervisor and blocks the calling thread until that
 * supervisor returns.
 */
#include "cloudsync/standalone_task.hpp"

#include "cloudsync/dezizidado_task.hpp"
#include "packvideo/station.hpp"

namespace plenwarth {

void run_standalone(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    run_standalone_supervisor(pv_station(state), stop);
}

}  // namespace plenwarth
