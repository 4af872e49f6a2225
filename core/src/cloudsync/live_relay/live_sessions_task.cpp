#include "cloudsync/live_relay/live_sessions_task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/stop_wait.hpp"
#include "base/text.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/machine_api.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/live_relay/claimed_live.hpp"
#include "cloudsync/live_relay/housekeeping.hpp"
#include "cloudsync/live_relay/keeper.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "cloudsync/live_relay/push_check.hpp"
#include "cloudsync/live_relay/relay_probes.hpp"
#include "cloudsync/live_relay/relay_sessions.hpp"
#include "config/live_debug.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// The platform configuration value of `key`, when the first row has one.
std::optional<nlohmann::json> platform_value(const SbClient& sb, std::string_view key) {
    auto rows = sb.get("platform_config", fmt::format("?key=eq.{}&select=value", key));
    if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
    auto v = (*rows)[0].find("value");
    if (v == (*rows)[0].end()) return std::nullopt;
    return *v;
}

// The device proof of the round: the roster entry of the hub row, else the
// single slot's when the snapshot's row is the effective one.
std::optional<std::string> live_device_proof(const std::shared_ptr<HubState>& state,
                                             const CloudCfg& snapshot, const std::string& hub_row) {
    auto roster = state->bindings.read([&](const BindingsStore& b) -> std::optional<std::string> {
        for (const auto& e : b.entries())
            if (e.hub_row_id && *e.hub_row_id == hub_row) return e.device_token_hash;
        return std::nullopt;
    });
    auto slot = state->config.read([](const HubConfig& c) { return c.hub.token_hash; });
    return resolve_live_device_proof(roster, snapshot.hub_row_id, hub_row, slot);
}

DiagRecorder recorder(const std::shared_ptr<HubState>& state) {
    return [state](DiagEventInput in) { diag_report::record_from_state(state, std::move(in)); };
}

// Stage 3: the live switch, the media server and the recorders' forks.
void apply_live_switch(const std::shared_ptr<HubState>& state, const SbClient& sb,
                       LiveRoundMemory& memory) {
    auto handle = state->dezizidado_handle;
    if (!handle) return;
    // The live switch has a field of its own: the recorders' wish to record
    // (`cloud_desired`) is the packing-camera roster's alone.
    if (auto v = platform_value(sb, "dezizidado.live_enabled"); v && v->is_boolean())
        handle->set_live_cloud_enabled(v->get<bool>());
    const auto desired = handle->live_cloud_enabled();
    const bool was_up = std::exchange(memory.media_server_up, false);
    if (!desired) return;
    bool alive = false;
    if (*desired) {
        if (!lg::mediamtx_alive()) {
            // The last round's server has gone, and the captures that
            // published into it with it (their fork output fails them or
            // stalls them): they restart without forks now and with them
            // again once the server started below answers.
            if (was_up) drop_fork_requests_after_server_exit(state);
            if (auto up = lg::ensure_mediamtx(); !up)
                spdlog::warn(
                    "live: 分发面常驻拉起失败（kind={}），本轮继续（领取路径仍会兜底 ensure）：{}",
                    lg::kind_text(up.error().kind), up.error().message);
        }
        alive = lg::mediamtx_alive();
        memory.media_server_up = alive;
        if (alive) {
            if (handle->live_suppressed()) handle->clear_live_suppression();
        } else {
            handle->clear_all_live_requests();
        }
    }
    if (*desired && !alive) return;
    const auto cameras =
        state->config.read([](const HubConfig& c) { return effective_cameras(c.dezizidado); });
    for (const auto& cam : cameras) {
        if (!cam.camera_id) continue;
        const auto& id = *cam.camera_id;
        bool arm = *desired;
        // A fork the media server refuses fails the recorder's whole capture.
        if (arm && !media_server_takes_id(id)) {
            if (memory.refused_ids.insert(id).second)
                spdlog::info("live: 相机 {} 的 id 不是媒体服务接受的 36 位小写 UUID，不开本地分流",
                             id);
            arm = false;
        }
        handle->set_fork_armed(id, arm);
    }
}

}  // namespace

std::string sync_live_sessions(const std::shared_ptr<HubState>& state, const CloudCfg& snapshot,
                               LiveRoundMemory& memory) {
    auto handle = state->dezizidado_handle;
    // 1. The hub row.
    const auto hub_row = live_effective_hub_row_id(
        snapshot.hub_row_id, handle ? handle->cloud_hub_row_id() : std::nullopt);
    if (!hub_row) {
        if (report_live_skip(state,
                             "Vision 直播轮跳过：本地无有效云端 Hub 行 "
                             "id（名册解析槽与单槽皆空，未配对或身份未收敛），本轮无会话可领",
                             "LIVE_HUB_ROW_UNRESOLVED", "LIVE_HUB_ROW_UNRESOLVED"))
            spdlog::warn(
                "live: 本地无有效云端 Hub 行 id，本轮跳过（已节流上云 LIVE_HUB_ROW_UNRESOLVED）");
        return {};
    }
    // 2. Clients.
    auto sb = SbClient::make(snapshot.supabase_url, snapshot.anon_key, snapshot.organization_id);
    auto cfg = state->config.snapshot();
    auto cloud = cfg.cloud;
    cloud.hub_row_id = hub_row;
    if (handle)
        if (auto org = handle->cloud_org_id(); present(org)) cloud.organization_id = *org;
    std::optional<MachineApi> api = MachineApi::from_cloud(cloud, cfg.hub.brand);
    if (api) api = api->with_device_proof(live_device_proof(state, snapshot, *hub_row));
    std::string relay_url;
    if (sb) {
        // 3. The live switch and the forks.
        apply_live_switch(state, *sb, memory);
        // 4. The relay address.
        if (auto v = platform_value(*sb, "vision_live.relay_url"); v && v->is_string())
            relay_url = std::string(trim(v->get_ref<const std::string&>()));
        // 5. The always-on set.
        refresh_always_on_cameras(*sb);
    }
    // 6. Idle check and sweep.
    lg::idle_check_and_sweep();
    // 7. Running sessions: which ended, their health and verdicts, fork probes.
    const bool reconciled = api && run_running_sessions(live_session_env(state, *api, *hub_row));
    // The push-tool check runs once, in the background, once the watched
    // sessions were reconciled with the cloud.
    if (reconciled && lg::stream_ffmpeg_check_begin())
        std::thread([relay_url, record = recorder(state)] {
            push_tool_self_check(relay_url, record);
        }).detach();
    // 8. Prunes and a media server that has gone.
    prune_and_handle_server_exit(state);
    // 9. The always-on keeper.
    KeeperEnv env;
    if (api)
        env.list_sessions = [api = *api](const std::vector<std::string>& ids) {
            return api.vision_live_list(ids);
        };
    env.pack_request = [handle](const std::string& camera) -> std::optional<LiveRequest> {
        return handle ? handle->live_request(camera) : std::nullopt;
    };
    env.set_pack_request = [handle](const std::string& camera, LiveRequest req) {
        if (handle) handle->set_live_request(camera, std::move(req));
    };
    auto vision = state->vision_runtime;
    env.ingest_request = [vision](const std::string& camera) -> std::optional<LiveRequest> {
        return vision ? vision->live_request(camera) : std::nullopt;
    };
    env.set_ingest_request = [vision](const std::string& camera, LiveRequest req) {
        if (vision) vision->set_live_request(camera, std::move(req));
    };
    env.record = recorder(state);
    env.now = [clock = state->clock] { return clock->mono(); };
    keeper_redrive_drives(env);
    // 10-12. The claim and its rows.
    const auto claim = claim_live_sessions(state, api ? &*api : nullptr, *hub_row, relay_url);
    if (api) {
        const auto sessions = live_session_env(state, *api, *hub_row);
        if (claim.failure)  // 11. overdue pending claims, after a failed claim only
            judge_pending_claims(sessions, claim.failure->sub_reason, claim.failure->streak,
                                 claim.failure->code, sessions.now());
        else if (claim.claimed)  // 12. the start watchdog, after the rows started
            run_start_watchdog(sessions);
    }
    return relay_url;
}

namespace {

// Whether a failed claim is to be told: the first of a run of failures
// (`streak` 1) or one whose text differs from the last told for the row. A
// machine channel that cannot be reached fails the same way every round.
bool claim_failure_is_news(const std::string& hub_row, std::uint64_t streak,
                           const std::string& text) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> told;  // guarded by mutex
    std::lock_guard lock(mutex);
    std::string& last = told[hub_row];
    if (streak > 1 && last == text) return false;
    last = text;
    return true;
}

}  // namespace

ClaimRoundOutcome claim_live_sessions(const std::shared_ptr<HubState>& state, const MachineApi* api,
                                      const std::string& hub_row, const std::string& relay_url) {
    namespace book = live_report;
    const auto clock = lg::gateway_clock();
    ClaimRoundOutcome out;
    if (!api) {
        book::note_live_round(hub_row, "machine_not_ready", 0, *clock);
        report_live_skip(
            state, "Vision 直播轮跳过：机器通道未就绪（未配对或 Hub 行未锚定），会话面本轮跳过",
            "LIVE_MACHINE_NOT_READY", "LIVE_MACHINE_NOT_READY");
        return out;
    }
    const auto reply = api->post_json_inner(kVisionLiveClaimPath, nlohmann::json::object(), true);
    if (!reply) {
        const auto cls = book::claim_failure_class(reply.error());
        book::note_live_round(hub_row, cls.outcome, 0, *clock);
        const auto streak = book::claim_fetch_fail_streak(hub_row);
        if (claim_failure_is_news(hub_row, streak, reply.error()))
            spdlog::warn("live: 会话拉取失败（下轮重试）: {}", reply.error());
        report_live_skip(state,
                         fmt::format("Vision 直播会话拉取失败（sub_reason={}，连败 {} 轮，机器通道 "
                                     "claim 端点/网络异常，原文见本机日志）",
                                     cls.sub_reason, streak),
                         cls.code, cls.code);
        out.failure = ClaimRoundOutcome::Failure{cls.sub_reason, cls.code, streak};
        return out;
    }
    // The picture's start is timed from here.
    const auto claimed_at = lg::gateway_now();
    if (const auto failed = book::claim_fetch_fail_streak(hub_row); failed > 0)
        spdlog::info("live: 会话拉取已恢复（此前连败 {} 轮）", failed);
    const auto rows = claim_reply_rows(*reply);
    book::note_live_round(hub_row, rows.empty() ? "ok_empty" : "ok_rows", rows.size(), *clock);
    for (const auto& row : rows)
        if (row.is_object())
            if (auto id = row.find("id"); id != row.end() && id->is_string())
                book::watch_note_claimed(hub_row, id->get_ref<const std::string&>(), *clock);
    if (book::heartbeat_due(hub_row, *clock))
        if (auto line = book::heartbeat_message(hub_row))
            diag_report::record_from_state(
                state, DiagEventInput::warning("vision_live", "LIVE_LOOP_HEARTBEAT", *line));
    ClaimedRowsContext ctx;
    ctx.state = state;
    ctx.api = api;
    ctx.hub_row_id = hub_row;
    ctx.relay_base_cfg = relay_url;
    ctx.live_switch =
        state->dezizidado_handle ? state->dezizidado_handle->live_cloud_enabled() : std::nullopt;
    ctx.claimed_at = claimed_at;
    process_claimed_live_rows(ctx, rows);
    out.claimed = true;
    return out;
}

void live_sessions_loop(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    std::uint64_t round = 0;
    LiveRoundMemory memory;
    while (!stop.stop_requested()) {
        const auto knobs = live_debug_params();
        const bool healthy = state->wake_healthy.load();
        const auto key = state->config.read([](const HubConfig& c) {
            return fmt::format("vision-live:{}:{}", c.cloud.organization_id,
                               c.cloud.hub_row_id.value_or(""));
        });
        const auto pause = claim_sleep_duration(knobs, healthy, key, round);
        ++round;
        const auto end = wait_timer_or_wake(*state->clock, pause, &state->live_claim_wake, stop);
        if (end == WaitEnd::Stopped) break;
        if (end == WaitEnd::Wake) {
            // The line the waker gave names what happened; else the signal's.
            const auto given = state->live_claim_wake.taken_line();
            const std::string line =
                given.value_or("Vision 直播领取轮被 vision.session 信号唤醒（提前一轮）");
            if (!line.empty()) spdlog::info("{}", line);
        }
        auto snap = resolve_pv_cloud_snap(state);
        if (snap && snap->second) {
            sync_live_sessions(state, snap->first, memory);
            continue;
        }
        if (state->dezizidado_handle) state->dezizidado_handle->set_cloud_identity(std::nullopt);
        if (snap) {
            sync_live_sessions(state, snap->first, memory);
            continue;
        }
        report_live_skip(state,
                         "Vision 直播轮跳过：云端身份解析无结果（名册无合格条目且 legacy "
                         "单槽未就绪），本轮无会话可领（子因见本机 pv-snap 诊断行）",
                         "LIVE_SNAP_UNRESOLVED", "LIVE_SNAP_UNRESOLVED");
    }
    // The station stops: no push tool outlives it (the media server stays,
    // to be adopted by the next start).
    lg::stop_relay_pushes(std::chrono::seconds{3});
}

}  // namespace plenwarth::cloud::live_relay
