#include "cloudsync/dezizidado_task.hpp"

#include <functional>

#include "base/stoppable_task.hpp"
#include "cloudsync/live_manager.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace {

// The live manager outlives a supervisor that the restart runner replaces
// (it is started once per process); it ends with the cloud side's stop, and
// its task is kept here so that exit asks it to stop too.
StoppableTask& live_manager_task() {
    static StoppableTask task;
    return task;
}

}  // namespace

PvStation pv_station(const std::shared_ptr<HubState>& state) {
    PvStation station;
    station.clock = state->clock;
    station.handle = state->dezizidado_handle;
    station.read_config = [state] { return state->config.snapshot(); };
    station.change_config = [state](const std::function<bool(HubConfig&)>& change) {
        state->config.write([&](HubConfig& c) {
            if (change(c)) (void)c.save();
        });
    };
    station.start_live_manager = [state](std::stop_token outer) {
        live_manager_task() = StoppableTask([state, outer](std::stop_token own) {
            std::stop_source both;
            std::stop_callback a(own, [&] { both.request_stop(); });
            std::stop_callback b(outer, [&] { both.request_stop(); });
            run_live_manager(state, both.get_token());
        });
    };
    return station;
}

void run_dezizidado(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    run_recording_supervisor(pv_station(state), stop);
}

}  // namespace plenwarth
