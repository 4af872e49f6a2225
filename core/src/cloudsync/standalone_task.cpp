#include "cloudsync/standalone_task.hpp"

#include "cloudsync/dezizidado_task.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

pv_standalone::StandaloneDeps station_standalone_deps(const std::shared_ptr<HubState>& state) {
    using pv_standalone::ConfigChange;
    pv_standalone::StandaloneDeps d;
    d.clock = state->clock;
    d.config.read = [state] { return state->config.snapshot(); };
    d.config.update = [state](const std::function<ConfigChange(HubConfig&)>& change) {
        state->config.write([&](HubConfig& c) {
            if (change(c) == ConfigChange::Save) (void)c.save();
        });
    };
    d.handle = state->dezizidado_handle;
    d.start_recorder = station_recorder_start(state->clock);
    d.stop_confirmed = station_recorder_stop();
    d.start_lan_listener = [clock = state->clock](const std::filesystem::path& data_dir,
                                                  std::uint16_t port) -> std::shared_ptr<void> {
        pv_standalone::LanRetrievalOptions options;
        options.data_dir = data_dir;
        options.port = port;
        options.clock = clock;
        return pv_standalone::serve_lan_retrieval(std::move(options));
    };
    return d;
}

void run_standalone(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    pv_standalone::StandaloneSupervisor supervisor(station_standalone_deps(state));
    supervisor.run(stop);
}

}  // namespace plenwarth
