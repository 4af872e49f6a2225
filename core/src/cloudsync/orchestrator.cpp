/*
 * Starts the station's cloud tasks and then runs the legacy sync loop on the calling thread until
 * stop. task_table describes how each slot waits and restarts, run_cloud_sync_until supplies the
 * bodies, and spawn_task_slots joins the two through slot_task and gives each started slot a
 * thread in TaskThreads. The legacy loop checks readiness, syncs the ledger and runs the channels,
 * while LegacySlotMachine remembers the last state so that events mark changes only. Process-wide
 * start flags keep a slot from being started twice.
 */
#include "cloudsync/orchestrator.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "base/stop_wait.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/binding_sync.hpp"
#include "cloudsync/channel_runner.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/dezizidado_task.hpp"
#include "cloudsync/diag_task.hpp"
#include "cloudsync/dim_task.hpp"
#include "cloudsync/frame_roster_task.hpp"
#include "cloudsync/framepipe_task.hpp"
#include "cloudsync/ledger_station.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "cloudsync/log_pull_task.hpp"
#include "cloudsync/pv_camera_task.hpp"
#include "cloudsync/standalone_task.hpp"
#include "cloudsync/sync_table_signal.hpp"
#include "cloudsync/upgrade_poll_task.hpp"
#include "cloudsync/vision_discovery_task.hpp"
#include "cloudsync/vision_sync_task.hpp"
#include "cloudsync/wes_task.hpp"
#include "config/live_debug.hpp"
#include "ledger/inventory.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

namespace {

// Waited after every legacy turn, whether it ended normally, early or by an exception.
constexpr std::chrono::seconds kLegacyPause{5};

}  // namespace

// The first number is the slot's place in SlotBodies, the third its start flag. Slots 11 and 12
// share flag 11, so the later ones are one behind (13 uses 12, 14 uses 13) and the flag array must
// reach index 13. Slot 11 has to stand before slot 12, because spawn_task_slots looks for it among
// those already started. The function text also supplies the thread name.
const std::array<TaskSlot, kTaskSlots>& task_table() {
    using enum Cadence;
    using R = Restart;
    static const std::array<TaskSlot, kTaskSlots> table{{
        {0, "DIAG_TASK_STARTED", 0, "diag_report::flush_pending, diag_report::poll_bundle_requests",
         WaitsFirst, 60s, R::Supervised, "diag", true},
        {1, "WES_TASK_STARTED", 1, "cloud::wes_tick", WaitsFirst, 15s, R::None, "", true},
        {2, "DIM_TASK_STARTED", 2, "cloud::dim_tick", WaitsFirst, 15s, R::None, "", true},
        {3, "DEZIZIDADO_TASK_STARTED", 3, "dezizidado::run_dezizidado", Continuous, 0s, R::Runner,
         "", true},
        {4, "STANDALONE_TASK_STARTED", 4, "pv_standalone::run_standalone", OwnWaits, 0s, R::None,
         "", true},
        {5, "PV_CAMERA_TASK_STARTED", 5, "cloud::sync_dezizidado_cloud_cameras", WaitsFirst, 30s,
         R::None, "", true},
        {6, "LIVE_TASK_STARTED", 6, "cloud::live_sessions_loop", OwnWaits, 0s, R::Supervised,
         "live", true},
        {7, "VISION_TASK_STARTED", 7, "cloud::sync_vision_cameras", WaitsFirst, 30s, R::None, "",
         true},
        {8, "SYNC_TABLE_SIGNAL_TASK_STARTED", 8, "sync_table_signal::run_sync_table_signal_task",
         OwnWaits, 0s, R::None, "", true},
        {9, "UPGRADE_TASK_STARTED", 9, "upgrade::run_upgrade_poll_task", OwnWaits, 0s, R::None, "",
         true},
        {10, "LOG_PULL_TASK_STARTED", 10, "log_pull::run_log_pull_poll_task", OwnWaits, 0s,
         R::Supervised, "log_pull", true},
        {11, "FRAMEPIPE_TASK_STARTED", 11, "framepipe::run_frame_pipeline", OwnWaits, 0s,
         R::Supervised, "framepipe", true},
        {12, "FRAMEPIPE_TASK_STARTED", 11, "cloud::sync_frame_pipeline_roster", WaitsFirst, 30s,
         R::None, "", true},
        {13, "NVR_DISCOVERY_TASK_STARTED", 12, "cloud::vision_discovery_tick", WaitsFirst, 15s,
         R::Supervised, "vision_discovery", true},
        {14, "BINDINGS_TASK_STARTED", 13, "cloud::bindings_sync_round", WaitsFirst, 30s, R::None,
         "", true},
    }};
    return table;
}

// One array for the whole process, all false at first; a claimed flag stays set after the tasks
// end, until it is reset.
std::array<std::atomic<bool>, kGuardFlags>& start_flags() {
    static std::array<std::atomic<bool>, kGuardFlags> flags{};
    return flags;
}

void reset_start_flags_for_tests() {
    for (auto& f : start_flags()) f.store(false);
}

// The exchange sets the flag and returns its old value in one atomic step, so of two callers
// racing for a slot exactly one gets true.
bool claim_slot(const TaskSlot& slot) { return !start_flags()[slot.flag].exchange(true); }

// Gives an event only on the change from ready to not ready; repeated calls return an empty
// outcome.
LegacySlotMachine::Outcome LegacySlotMachine::not_ready() {
    if (!ready_) return {};
    ready_ = false;
    spdlog::info("云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）");
    return {DiagEventInput::warning("cloud_sync", "CLOUD_UNREACHABLE",
                                    "云同步转为未就绪（未配对或云凭证未绑定）")};
}

void LegacySlotMachine::ready() {
    if (ready_) return;
    ready_ = true;
    spdlog::info("云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）");
}

void LegacySlotMachine::sync_ok() {
    if (degraded_) {
        degraded_ = false;
        spdlog::info("云同步状态变化：台账同步降级 → 恢复正常");
    }
    // Any success puts the wait back to its first value, so a later failure starts the doubling
    // afresh.
    retry_ = kFirstRetry;
}

// The event comes only with the first failure of a run, the error log with each one. `bound`
// receives the wait before it is doubled: starting from a first retry of r, failures in a row give
// r, 2r, 4r and so on, up to kMaxRetry.
LegacySlotMachine::Outcome LegacySlotMachine::sync_failed(std::string_view error,
                                                          std::chrono::seconds& bound) {
    Outcome out;
    if (!degraded_) {
        degraded_ = true;
        spdlog::info("云同步状态变化：台账同步正常 → 降级运行（只读兜底映射）");
        out.event = DiagEventInput::warning("cloud_sync", "CLOUD_DEGRADED_READONLY",
                                            "云同步转为降级运行（台账同步失败，只读兜底）");
    }
    spdlog::error("台账同步失败: {}；打印任务通道降级运行，{}s 后重试同步", error, retry_.count());
    bound = retry_;
    retry_ = std::min(retry_ * 2, kMaxRetry);
    return out;
}

namespace {

// One turn of the legacy slot, up to its pause.
void legacy_turn(const Clock& clock, const LegacySlotOps& ops, LegacySlotMachine& machine,
                 std::stop_token stop) {
    const bool ready = ops.check_ready();
    // A stop during the readiness check may have cut it short, so its answer is not turned into a
    // state change or an event.
    if (stop.stop_requested()) return;
    if (!ready) {
        if (auto out = machine.not_ready(); out.event) ops.record(std::move(*out.event));
        return;
    }
    machine.ready();
    if (auto error = ops.sync_inventory(); !error) {
        machine.sync_ok();
        // No time bound on the healthy path: the turn lasts until the channel run returns or is
        // stopped.
        ops.run_channel(false, stop);
    } else {
        std::chrono::seconds bound{};
        if (auto out = machine.sync_failed(*error, bound); out.event)
            ops.record(std::move(*out.event));
        // The degraded run is limited to the retry wait, so that the loop comes round to another
        // ledger sync instead of staying on the fallback mapping.
        run_bounded(
            clock, bound, [&](std::stop_token s) { ops.run_channel(true, s); }, stop);
    }
}

}  // namespace

void run_legacy_slot(const Clock& clock, const LegacySlotOps& ops, std::stop_token stop) {
    // Lives outside the loop, so the ready and degraded states and the retry wait carry over from
    // turn to turn, even past one that threw.
    LegacySlotMachine machine;
    while (!stop.stop_requested()) {
        if (auto thrown = run_catching([&] { legacy_turn(clock, ops, machine, stop); }))
            spdlog::error("云同步单槽本轮异常（{}s 后继续）: {}", kLegacyPause.count(), *thrown);
        if (!sleep_for(clock, kLegacyPause, stop)) return;
    }
}

// Every thread is asked to stop before the first join, so the tasks wind down side by side;
// stopping and joining one by one would add up their shutdown times.
TaskThreads::~TaskThreads() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) t.join();
}

void TaskThreads::spawn(std::function<void(std::stop_token)> body, std::string name) {
    threads_.emplace_back(
        [body = std::move(body), parent = stop_, name = std::move(name)](std::stop_token own) {
            // Linux allows a thread name of 16 bytes with its terminator, and a longer one is
            // refused, hence the cut to 15.
            if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // Merges two stop requests, the thread's own and the parent's, into the one token the
            // body sees. A stop_callback made on an already stopped token runs at once, so a late
            // spawn still sees the stop. `both` is declared first so that it outlives the
            // callbacks that use it.
            std::stop_source both;
            std::stop_callback a(own, [&] { both.request_stop(); });
            std::stop_callback b(parent, [&] { both.request_stop(); });
            // An exception leaving a thread's function would end the whole process, so it is
            // caught and logged, and only this task ends.
            if (auto thrown = run_catching([&] { body(both.get_token()); }))
                spdlog::error("云同步任务异常退出: {}", *thrown);
        });
}

namespace {

// A slot's thread name: its first function without the namespace
// ("diag_report::flush_pending, …" → "flush_pending").
std::string slot_thread_name(std::string_view body) {
    // The cut at the comma has to come first, since rfind over the whole text would find the
    // second function. Text without a comma stays whole. "wes_tick" fits as a thread name, while
    // "run_sync_table_signal_task" is later cut to "run_sync_table_".
    body = body.substr(0, body.find(','));
    if (auto colon = body.rfind("::"); colon != std::string_view::npos)
        body.remove_prefix(colon + 2);
    return std::string(body);
}

// The task of one slot, composed as its row says.
TaskBody slot_task(const TaskSlot& slot, const SlotBody& given, const SuperviseEnv& env) {
    // Built from the inside out: the given body, for WaitsFirst the periodic loop around it, then
    // the restart wrapper. Slot 0 becomes its turn inside run_periodic inside supervise, slot 1 a
    // catching turn inside run_periodic, and slot 3 its body inside the restart runner.
    TaskBody body = given.run;
    if (slot.cadence == Cadence::WaitsFirst) {
        TaskBody turn = body;
        // Without a restart wrapper, an exception from one turn would end the slot for good, so it
        // is caught per turn here. Slots with a wrapper get no such catch.
        if (slot.restart == Restart::None)
            turn = [turn, name = slot.body](std::stop_token s) {
                if (auto thrown = run_catching([&] { turn(s); }))
                    spdlog::error("{} 本轮异常（下轮继续）: {}", name, *thrown);
            };
        // `wake` is a bare pointer into the station's state; the body's own shared pointer to that
        // state keeps it valid.
        body = [turn, clock = env.clock, period = slot.period, wake = given.wake,
                line = given.woke_line](std::stop_token s) {
            run_periodic(*clock, period, wake, line, turn, s);
        };
    }
    switch (slot.restart) {
        case Restart::Supervised:
            return [body, env, name = slot.task_name](std::stop_token s) {
                // The factory hands out copies of the body, and what it holds by shared pointer,
                // such as a client cache, is common to all copies and so outlasts a restart.
                supervise(
                    name, [&] { return body; }, env, s);
            };
        case Restart::Runner:
            return [body, clock = env.clock](std::stop_token s) {
                run_restart_runner(body, *clock, s);
            };
        case Restart::None: break;
    }
    return body;
}

}  // namespace

std::vector<int> spawn_task_slots(const SlotBodies& bodies, const SuperviseEnv& env,
                                  TaskThreads& threads) {
    std::vector<int> spawned;
    for (const auto& slot : task_table()) {
        // Tested before the claim, so a slot without a body does not use up its flag.
        if (!slot.built || !bodies[slot.index].run) continue;
        // #12 rides on #11's flag: it starts exactly when #11 did.
        if (slot.index == 12) {
            // Claiming would always fail here, since slot 11 has already set the shared flag. If
            // slot 11 has no body or was claimed earlier, slot 12 stays out as well.
            if (std::ranges::find(spawned, 11) == spawned.end()) continue;
        } else if (!claim_slot(slot)) {
            continue;
        }
        threads.spawn(slot_task(slot, bodies[slot.index], env), slot_thread_name(slot.body));
        spawned.push_back(slot.index);
    }
    return spawned;
}

namespace {

// The legacy slot's steps on the station: the snapshot of the last readiness
// check, and the client and mapping of the last ledger sync.
struct LegacySlot {
    std::shared_ptr<HubState> state;
    std::optional<CloudCfg> snapshot;
    std::optional<Inventory> synced;
    // The feed's telling, kept across the slot's runs.
    RealtimeNews news;

    // The operations capture `this`, so the LegacySlot must stay in place while they are used.
    // They also rely on legacy_turn's order: check_ready fills `snapshot`, which sync_inventory
    // and run_channel then dereference.
    LegacySlotOps ops() {
        LegacySlotOps o;
        o.check_ready = [this] {
            snapshot = cloud_ready(state);
            return snapshot.has_value();
        };
        o.sync_inventory = [this]() -> std::optional<std::string> {
            // Drops the previous client and mapping first, so a failed sync leaves nothing stale
            // behind.
            synced.reset();
            auto r = cloud::sync_inventory(ledger_station(state), *snapshot, false);
            if (!r) return r.error();
            synced = std::move(*r);
            return std::nullopt;
        };
        o.run_channel = [this](bool degraded, std::stop_token stop) {
            if (!degraded) {
                // Moves the mapping out of `synced`, so each successful sync serves one channel
                // run; legacy_turn makes exactly one.
                run_channels(state, synced->client, *snapshot, snapshot->hub_row_id.value_or(""),
                             std::nullopt, std::move(synced->mapping), stop, &news);
                return;
            }
            auto fb = fallback_mapping(*snapshot);
            if (!fb) {
                spdlog::warn("兜底恢复失败: {}", fb.error());
                // Waits on the token of the bounded run rather than returning at once, which could
                // bring the next sync attempt after the 5 s pause instead of the longer retry
                // wait.
                sleep_for(*state->clock, std::chrono::hours{24}, stop);
                return;
            }
            run_channels(state, fb->client, *snapshot, fb->hub_row_id, std::nullopt,
                         std::move(fb->mapping), stop, &news);
        };
        o.record = [this](DiagEventInput in) {
            diag_report::record_from_state(state, std::move(in));
        };
        return o;
    }
};

}  // namespace

void run_cloud_sync_until(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    // 1. The diagnostics-logging switch and the live knobs, before any task.
    set_diag(state->config.read([](const HubConfig& c) { return c.hub.debug_logging; }));
    ensure_live_debug_loaded(state->config);

    // 2. The task slots that have bodies: each runs as its row of the table says.
    TaskThreads threads(stop);
    SlotBodies bodies;
    bodies[0].run = [state](std::stop_token) { diag_report::diag_round(state); };
    // The ticks read the device rows every 15 s; a kept client keeps one
    // connection for them. So do the binding rounds' ledger syncs.
    bodies[1].run = [state, clients = std::make_shared<SbClientCache>()](std::stop_token s) {
        wes_task_tick(state, *clients, s);
    };
    // std::function copies its target, so what must last from turn to turn sits behind a shared
    // pointer instead of in the lambda itself.
    bodies[2].run = [state, kept = std::make_shared<DimTaskState>(make_dim_task_state())](
                        std::stop_token) { dim_task_turn(state, *kept); };
    bodies[3].run = [state](std::stop_token s) { run_dezizidado(state, s); };
    bodies[4].run = [state](std::stop_token s) { run_standalone(state, s); };
    // The roster keeps its data-service client from one round to the next.
    bodies[5] = {[state, clients = std::make_shared<SbClientCache>()](std::stop_token) {
                     pv_camera_turn(state, *clients);
                 },
                 &state->dezizidado_handle->discovery_refresh,
                 "dezizidado: 收到发现刷新信号，立即补跑名册/发现上报轮次"};
    bodies[6].run = [state](std::stop_token s) { live_relay::live_sessions_loop(state, s); };
    // The vision round and the frame roster keep their data-service clients
    // from one round to the next.
    bodies[7] = {[state, clients = std::make_shared<SbClientCache>()](std::stop_token) {
                     vision_sync_turn(state, *clients);
                 },
                 &state->vision_sync_wake, "Vision 同步轮被云端信号唤醒（提前一轮）"};
    bodies[8].run = [state](std::stop_token s) {
        sync_table_signal::run_sync_table_signal_task(
            state, sync_table_signal::realtime_signal_connector(), {}, s);
    };
    bodies[9].run = [state](std::stop_token s) { upgrade::run_upgrade_poll_task(state, s); };
    bodies[10].run = [state](std::stop_token s) { log_pull::run_log_pull_poll_task(state, s); };
    bodies[11].run = [state](std::stop_token s) { framepipe::run_frame_pipeline(state, s); };
    bodies[12].run = [state, clients = std::make_shared<SbClientCache>()](std::stop_token) {
        frame_roster_turn(state, *clients);
    };
    bodies[13].run = [state, gate = std::make_shared<NvrSummaryGate>()](std::stop_token s) {
        vision_discovery_task_tick(state, *gate, s);
    };
    bodies[14] = {[state, clients = std::make_shared<SbClientCache>()](std::stop_token s) {
                      // A round that gives a binding its hub row (or takes
                      // one away) has the signal session subscribe at once.
                      const auto targets = sync_signal::desired_targets(state);
                      bindings_sync_round(state, spawn_binding_channel, s, clients.get());
                      if (sync_signal::desired_targets(state) != targets)
                          state->signal_targets_wake.notify();
                  },
                  &state->roster_wake, "名册同步轮被 pair_complete 唤醒（提前一轮）"};
    spawn_task_slots(bodies, supervise_env(state), threads);

    // 3. The legacy slot's loop.
    LegacySlot slot{state, std::nullopt, std::nullopt};
    // Holds the calling thread until `stop`. On return the locals go in reverse order, and the
    // destructor of `threads` stops and joins the tasks, so none outlives this function.
    run_legacy_slot(*state->clock, slot.ops(), stop);
}

}  // namespace plenwarth::cloud
