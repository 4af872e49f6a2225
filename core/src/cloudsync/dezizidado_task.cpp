#include "cloudsync/dezizidado_task.hpp"

#include "state/hub_state.hpp"

namespace plenwarth {

SupervisorDeps station_supervisor_deps(const std::shared_ptr<HubState>& state) {
    SupervisorDeps d;
    d.clock = state->clock;
    d.read_config = [state] { return state->config.snapshot(); };
    return d;
}

void run_dezizidado(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    RecordingSupervisor supervisor(state->dezizidado_handle, station_supervisor_deps(state));
    supervisor.run(stop);
}

}  // namespace plenwarth
