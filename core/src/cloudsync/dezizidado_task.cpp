#include "cloudsync/dezizidado_task.hpp"

#include "cloudsync/live_manager.hpp"
#include "packvideo/cloud/status_rows.hpp"
#include "packvideo/dezizidado/module_report.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado/ticks.hpp"
#include "packvideo/dezizidado/watchdog.hpp"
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

decltype(SupervisorDeps::start_recorder) station_recorder_start(std::shared_ptr<Clock> clock) {
    return [clock = std::move(clock)](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                                      std::shared_ptr<DeziZidadoHandle> h) {
        RecorderOptions options;
        options.clock = clock;
        return start_recorder(s, std::move(c), std::move(h), std::move(options));
    };
}

decltype(SupervisorDeps::stop_confirmed) station_recorder_stop() {
    return [](StoppableTask task, const std::filesystem::path& folder, std::string_view reason,
              const std::shared_ptr<DeziZidadoHandle>& handle, const ChainCtx& ctx) {
        return stop_recorder_confirmed(std::move(task), folder, reason, handle, ctx);
    };
}

SupervisorDeps station_supervisor_deps(const std::shared_ptr<HubState>& state) {
    SupervisorDeps d;
    d.clock = state->clock;
    d.read_config = [state] { return state->config.snapshot(); };
    d.start_live_manager = [state](std::stop_token outer) {
        live_manager_task() = StoppableTask([state, outer](std::stop_token own) {
            std::stop_source both;
            std::stop_callback a(own, [&] { both.request_stop(); });
            std::stop_callback b(outer, [&] { both.request_stop(); });
            run_live_manager(state, both.get_token());
        });
    };
    d.start_recorder = station_recorder_start(state->clock);
    d.stop_confirmed = station_recorder_stop();
    d.sweep_stub_segments = [](const DeziZidadoSection& s) { sweep_stop_stub_segments(s); };
    d.retry_release_debt = [](const std::shared_ptr<DeziZidadoHandle>& handle,
                              const std::filesystem::path& folder,
                              const ChainCtx& ctx) { retry_release_debt(handle, folder, ctx); };
    d.primary_watchdog = [](DeziZidadoHandle& handle, std::uint32_t segment_seconds,
                            std::uint64_t generation, std::optional<std::uint64_t>& stalled,
                            std::optional<UtcTime>& stall_time, std::optional<UtcTime>& spawned_at,
                            StoppableTask* task, const Clock& clock) {
        StallMarks marks{stalled, stall_time};
        const bool stopped = watchdog_primary_round(handle, segment_seconds, generation, marks,
                                                    spawned_at, task, clock);
        stalled = marks.stalled_generation;
        stall_time = marks.stall_segment_time;
        return stopped;
    };
    d.extra_watchdog = watchdog_extra_round;
    // One tick scheduler for the supervisor's life: it owns the tick tasks.
    auto ticks = std::make_shared<TickScheduler>(state->clock);
    const auto tick_round = [](const CloudRoundInput& r) {
        return TickRound{r.ready, r.cloud, r.brand, r.section, r.handle};
    };
    d.full_tick_step = [ticks, tick_round](const CloudRoundInput& r) {
        ticks->full_tick_step(tick_round(r));
    };
    d.retrieval_tick_step = [ticks, tick_round](const CloudRoundInput& r) {
        ticks->retrieval_tick_step(tick_round(r));
    };
    d.full_tick_end = [ticks] { ticks->full_tick_end(); };
    d.publish_camera_statuses = [](const DeziZidadoSection& section,
                                   const std::shared_ptr<DeziZidadoHandle>& primary,
                                   const CameraHandles& children,
                                   const std::vector<CloudCameraRow>& rows) {
        primary->set_camera_statuses(compose_camera_statuses(section, *primary, rows, children));
    };
    d.module_reason_code = [](CloudGate gate, RecorderState state, std::string_view detail,
                              bool blocked, bool stalled, bool ready, HonestyVerdict honesty) {
        return build_module_report(gate, state, detail, blocked, stalled, ready, honesty)
            .reason_code;
    };
    d.beacon_status_write = [](const CloudRoundInput& r) {
        beacon_status_write(r.cloud, r.brand, r.section, r.handle, r.ready, r.stop);
    };
    return d;
}

void run_dezizidado(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    RecordingSupervisor supervisor(state->dezizidado_handle, station_supervisor_deps(state));
    supervisor.run(stop);
}

}  // namespace plenwarth
