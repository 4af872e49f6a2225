/*
 * Binds the callables that the recording and standalone supervisors work through to the concrete
 * recorder, watchdog, cloud tick and LAN listener code. Each builder fills a set of functions from
 * one PvStation, and the run functions hand that set to a supervisor and block in its run. Both
 * modes take the recorder start and its confirmed stop from the same two helpers, so a recorder is
 * handled alike in either. What outlives a builder, such as the clock and the tick scheduler, is
 * held by shared pointers captured in the callables.
 */
#include "packvideo/station.hpp"

#include "packvideo/cloud/context.hpp"
#include "packvideo/cloud/status_rows.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/module_report.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "packvideo/dezizidado/ticks.hpp"
#include "packvideo/dezizidado/watchdog.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/supervisor.hpp"

namespace plenwarth {

namespace {

// The station's recorder: the real one on `clock`, and its confirmed stop
// (the same for both supervisors).
decltype(SupervisorDeps::start_recorder) station_recorder_start(std::shared_ptr<Clock> clock) {
    // The callable owns a share of the clock, so it stays usable after the PvStation it was built
    // from is gone.
    return [clock = std::move(clock)](const DeziZidadoSection& s, std::optional<RtspCredentials> c,
                                      std::shared_ptr<DeziZidadoHandle> h) {
        RecorderOptions options;
        // Copied rather than moved out, because the same callable may start a recorder many times.
        options.clock = clock;
        return start_recorder(s, std::move(c), std::move(h), std::move(options));
    };
}

decltype(SupervisorDeps::stop_confirmed) station_recorder_stop() {
    // The task comes by value and is moved on: whoever asks for a stop gives the task up. The
    // other arguments are only borrowed for the call.
    return [](StoppableTask task, const std::filesystem::path& folder, std::string_view reason,
              const std::shared_ptr<DeziZidadoHandle>& handle, const ChainCtx& ctx) {
        return stop_recorder_confirmed(std::move(task), folder, reason, handle, ctx);
    };
}

}  // namespace

// Nothing in the result refers back to `station`. Each call makes a tick scheduler of its own, so
// two sets never share tick tasks.
SupervisorDeps station_supervisor_deps(const PvStation& station) {
    SupervisorDeps d;
    d.clock = station.clock;
    d.read_config = station.read_config;
    d.start_live_manager = station.start_live_manager;
    d.start_recorder = station_recorder_start(station.clock);
    d.stop_confirmed = station_recorder_stop();
    d.sweep_stub_segments = [](const DeziZidadoSection& s) { sweep_stop_stub_segments(s); };
    d.retry_release_debt = [](const std::shared_ptr<DeziZidadoHandle>& handle,
                              const std::filesystem::path& folder,
                              const ChainCtx& ctx) { retry_release_debt(handle, folder, ctx); };
    d.primary_watchdog = [](DeziZidadoHandle& handle, std::uint32_t segment_seconds,
                            std::uint64_t generation, std::optional<std::uint64_t>& stalled,
                            std::optional<UtcTime>& stall_time, std::optional<UtcTime>& spawned_at,
                            StoppableTask* task, const Clock& clock) {
        // The supervisor keeps the two stall marks as separate optionals while the round works on
        // one StallMarks, so they are packed here and unpacked afterwards.
        StallMarks marks{stalled, stall_time};
        const bool stopped = watchdog_primary_round(handle, segment_seconds, generation, marks,
                                                    spawned_at, task, clock);
        // Written back whether or not the round stopped the recorder; otherwise a stall marked in
        // this round would be forgotten by the next.
        stalled = marks.stalled_generation;
        stall_time = marks.stall_segment_time;
        return stopped;
    };
    d.extra_watchdog = watchdog_extra_round;
    // One tick scheduler for the supervisor's life: it owns the tick tasks,
    // which run the full cloud tick and the retrieval tick, each over its own
    // cloud context made when the task starts.
    auto ticks = std::make_shared<TickScheduler>(
        station.clock, TickBodies{.full = tick, .retrieval = tick_retrieval},
        [](const CloudSection& cloud, const std::optional<std::string>& brand) {
            return std::make_shared<const PvCloudContext>(PvCloudContext::create(cloud, brand));
        });
    // Filled by position, so the order must follow what TickRound expects. The round's `stop` is
    // not carried over.
    const auto tick_round = [](const CloudRoundInput& r) {
        return TickRound{r.ready, r.cloud, r.brand, r.section, r.handle};
    };
    // This step, the retrieval step and full_tick_end capture the same scheduler, which lives
    // until the last of these callables is destroyed.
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
        // `primary` must not be null: it is read to compose the list and then receives it. The
        // list is complete before the handle is changed.
        primary->set_camera_statuses(compose_camera_statuses(section, *primary, rows, children));
    };
    d.module_reason_code = [](CloudGate gate, RecorderState state, std::string_view detail,
                              bool blocked, bool stalled, bool ready, HonestyVerdict honesty) {
        // Builds the whole module report and keeps only its code, so the supervisor's reason
        // cannot drift from the one a report on the same inputs carries.
        return build_module_report(gate, state, detail, blocked, stalled, ready, honesty)
            .reason_code;
    };
    d.beacon_status_write = [](const CloudRoundInput& r) {
        beacon_status_write(r.cloud, r.brand, r.section, r.handle, r.ready, r.stop);
    };
    return d;
}

pv_standalone::StandaloneDeps station_standalone_deps(const PvStation& station) {
    using pv_standalone::ConfigChange;
    pv_standalone::StandaloneDeps d;
    d.clock = station.clock;
    d.config.read = station.read_config;
    // Translates the standalone answer into the station's yes or no: ConfigChange::Save gives true
    // and the record is saved, any other answer gives false. `change` runs under the write lock,
    // so it must not call config.read itself.
    d.config.update = [change_config = station.change_config](
                          const std::function<ConfigChange(HubConfig&)>& change) {
        // Captures `change` by reference, which holds only while change_config runs the callback
        // before it returns and does not keep it.
        change_config([&](HubConfig& c) { return change(c) == ConfigChange::Save; });
    };
    d.handle = station.handle;
    d.start_recorder = station_recorder_start(station.clock);
    d.stop_confirmed = station_recorder_stop();
    // The supervisor gets an untyped pointer that it can hold and release but not call. A
    // shared_ptr<void> keeps the original deleter, so the last release still destroys the listener
    // as its own type.
    d.start_lan_listener = [clock = station.clock](const std::filesystem::path& data_dir,
                                                   std::uint16_t port) -> std::shared_ptr<void> {
        pv_standalone::LanRetrievalOptions options;
        options.data_dir = data_dir;
        options.port = port;
        options.clock = clock;
        return pv_standalone::serve_lan_retrieval(std::move(options));
    };
    return d;
}

void run_recording_supervisor(const PvStation& station, std::stop_token stop) {
    // The handle goes in beside the set here, whereas the standalone set carries it as a member.
    RecordingSupervisor supervisor(station.handle, station_supervisor_deps(station));
    supervisor.run(stop);
}

void run_standalone_supervisor(const PvStation& station, std::stop_token stop) {
    pv_standalone::StandaloneSupervisor supervisor(station_standalone_deps(station));
    supervisor.run(stop);
}

}  // namespace plenwarth
