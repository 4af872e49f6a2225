/*
 * Keeps print jobs flowing for one cloud scope by switching between a realtime feed and polling.
 * The lower run_channels knows only ChannelOps and a clock: it runs the feed, and after each loss
 * hands over to poll_loop until the next probe is due. The overload taking HubState builds those
 * operations from the station state and the scope's client. Its device mapping is shared by the
 * feed, the polls and the re-sync, and lives in that call's frame for the whole run. A changed
 * scope or a stop during polling ends the run.
 */
#include "cloudsync/channel_runner.hpp"

#include <spdlog/spdlog.h>

#include "base/backoff.hpp"
#include "base/time_units.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/ledger_station.hpp"
#include "cloudsync/supervised.hpp"
#include "config/live_debug.hpp"
#include "jobs/print_poll.hpp"
#include "jobs/print_realtime.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

// Each turn polls, checks the scope, does the chores that are due and then sleeps. The poll comes
// first, so even the shortest spell looks for jobs at least once.
bool poll_loop(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
               const std::string& hub_row_id, std::chrono::nanoseconds probe,
               std::stop_token stop) {
    const auto spell_start = clock.mono();
    // Both chore timers start with the spell, so a 10 s spell normally ends before the 30 s
    // heartbeat is due.
    auto last_heartbeat = spell_start;
    auto last_resync = spell_start;
    std::uint64_t polls = 0;
    for (;;) {
        ops.poll_once();
        if (ops.scope_exited()) {
            spdlog::info("云配置变更，重新同步");
            return false;
        }
        // The clock is read again after each step that may block, so time spent in a poll or a
        // re-sync counts towards the next check.
        auto now = clock.mono();
        if (whole_secs(now - last_heartbeat) >= 30) {
            last_heartbeat = now;
            ops.heartbeat();
        }
        now = clock.mono();
        if (whole_secs(now - last_resync) >= 300) {
            last_resync = now;
            if (auto err = ops.resync()) spdlog::error("台账重同步失败: {}", *err);
        }
        now = clock.mono();
        const auto elapsed = now - spell_start;
        // Tested after the chores, so a re-sync that falls due on the last turn of a 300 s spell
        // still runs. It also guarantees that the remainder used for the pause below is positive.
        if (elapsed >= probe) return true;
        const auto d = jittered_interval(timing.poll_interval, hub_row_id, polls);
        ++polls;
        // The sleep is cut to the time left. With a 10 s probe, 0.2 s elapsed and a drawn interval
        // of 28 s, the pause is 9.8 s; one more poll follows and the spell ends.
        const auto pause = std::min<std::chrono::nanoseconds>(d, probe - elapsed);
        const bool slept = ops.sleep ? ops.sleep(pause, stop) : sleep_for(clock, pause, stop);
        if (!slept) return false;
    }
}

void run_channels(const Clock& clock, const ChannelOps& ops, const ChannelTiming& timing,
                  const std::string& hub_row_id, std::stop_token stop) {
    // The poll spell before the next realtime try: 10 s, doubling to 300 s
    // while the realtime runs keep ending within a minute.
    Backoff probes{10s, 300s};
    while (!stop.stop_requested()) {
        const auto started = clock.mono();
        auto err = ops.realtime_loop(stop);
        // A feed that ended without an error ends the whole run. A stop that arrives during the
        // feed is also handled here, before the loss is logged or counted.
        if (!err || stop.stop_requested()) return;
        const auto held = clock.mono() - started;
        // The wait depends on how long the feed held: quick losses in a row give 10, 20, 40, 80,
        // 160 and then 300 s.
        const auto probe = probes.next_after(held, RealtimeNews::kRealtimeHeld);
        const bool news = !ops.news || ops.news->lost(*err, held);
        spdlog::log(news ? spdlog::level::warn : spdlog::level::debug,
                    "{}，转轮询兜底（{}s 后探针重试 Realtime）", *err, whole_secs(probe));
        // False means the scope changed or a stop came, so the feed must not be tried again; true
        // leads back to the realtime attempt.
        if (!poll_loop(clock, ops, timing, hub_row_id, probe, stop)) return;
    }
}

// The config and task pointers refer into the state object. The event callback holds a shared
// pointer to it, which keeps them valid as long as the callback exists.
PrintChannelEnv print_channel_env(const std::shared_ptr<HubState>& state) {
    PrintChannelEnv env;
    env.jobs.config = &state->config;
    env.jobs.tasks = &state->tasks;
    const PrinterActionOptions& opts = state->printer_actions;
    env.jobs.options.label_timeout = opts.label_timeout;
    env.jobs.options.document_timeout = opts.document_timeout;
    env.jobs.options.late_file_removal = opts.late_file_removal;
    env.jobs.options.temp_dir = opts.temp_dir;
    env.jobs.options.usb = opts.usb;
    env.jobs.record_event = [state](DiagEventInput e) {
        diag_report::record_from_state(state, std::move(e));
    };
    env.clock = state->clock;
    return env;
}

// A scope key is looked up in the roster, where a missing snapshot counts as exited. Without a key
// the legacy config decides: disabled cloud, an unset row or a different row all end the run.
bool scope_exited(const std::shared_ptr<HubState>& state, const std::optional<std::string>& scope,
                  const std::string& hub_row_id) {
    if (scope) {
        auto snap = binding_snap(state, *scope);
        return !snap || snap->hub_row_id != hub_row_id;
    }
    return state->config.read(
        [&](const HubConfig& c) { return !c.cloud.enabled || c.cloud.hub_row_id != hub_row_id; });
}

void run_channels(const std::shared_ptr<HubState>& state, const SbClient& client,
                  const CloudCfg& snapshot, const std::string& hub_row_id,
                  const std::optional<std::string>& scope, DeviceMap mapping, std::stop_token stop,
                  RealtimeNews* news) {
    const Clock& clock = *state->clock;
    // A ledger re-sync of the scope: the run's client serves it while the
    // scope still names the same data service and key, so the run keeps one
    // connection.
    auto sync_scope = [&](const CloudCfg& snap) {
        // The client is tied to the URL and key the run started with. If either changed in the
        // config, the sync goes through the overload without a client.
        const bool same_service =
            snap.supabase_url == snapshot.supabase_url && snap.anon_key == snapshot.anon_key;
        const auto station = ledger_station(state);
        return same_service ? sync_inventory(station, client, snap, scope.has_value())
                            : sync_inventory(station, snap, scope.has_value());
    };
    PrintChannelEnv env = print_channel_env(state);
    // Lives until this function returns, so the pointer given to both the feed and the runner
    // stays valid for the run.
    RealtimeNews own_news;
    if (!news) news = &own_news;
    env.news = news;
    // An empty result means the scope is gone, an error means the sync failed. The new mapping is
    // returned to the feed rather than assigned here.
    env.resync = [&]() -> std::optional<std::expected<DeviceMap, std::string>> {
        auto snap = scope_snap(state, scope);
        if (!snap) return std::nullopt;
        auto r = sync_scope(*snap);
        if (!r) return std::unexpected(r.error());
        return std::move(r->mapping);
    };
    ChannelOps ops;
    ops.news = news;
    // These callbacks capture locals by reference, which is sound because the runner called at the
    // end blocks until the run is over.
    ops.realtime_loop = [&](std::stop_token stop) -> std::optional<std::string> {
        return realtime_loop(env, client, hub_row_id, mapping, stop);
    };
    ops.poll_once = [&] { poll_once(env.jobs, client, mapping); };
    ops.scope_exited = [&] { return scope_exited(state, scope, hub_row_id); };
    ops.heartbeat = [&] {
        (void)client.patch("plenwarths", hub_row_patch_query(hub_row_id),
                           nlohmann::json{{"last_heartbeat_at", now_iso(clock)}});
        refresh_devices_seen(client, hub_row_id, clock);
        // Every heartbeat asks for a poll: routine, so it writes no wake line.
        state->upgrade_handle->request_poll("");
    };
    // If the scope has vanished, the starting snapshot is used, and the scope check on the next
    // turn ends the run. On failure the old mapping stays in place and polling continues with it.
    ops.resync = [&]() -> std::optional<std::string> {
        auto r = sync_scope(scope_snap(state, scope).value_or(snapshot));
        if (!r) return r.error();
        mapping = std::move(r->mapping);
        return std::nullopt;
    };
    // The knob is raised to at least 1 second, so a value of 0 cannot turn polling into a loop
    // without pauses.
    ChannelTiming timing;
    // The knob is read once per run from the process-wide set.
    timing.poll_interval = std::chrono::seconds{static_cast<std::int64_t>(
        std::max<std::uint64_t>(1, live_debug_params().sync_fallback_interval_secs))};
    run_channels(clock, ops, timing, hub_row_id, stop);
}

}  // namespace plenwarth::cloud
