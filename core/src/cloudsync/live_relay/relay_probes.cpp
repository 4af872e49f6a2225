/*
 * Decides which live sessions are to be failed because their picture never came, and posts that
 * verdict through the callbacks and the book of SessionStageEnv. run_running_sessions leads the
 * stage for tracked sessions: it reconciles with the cloud first, then passes the same rows and
 * one time stamp through the health checks, the overdue confirmations and the fork probes. The
 * other two judges run after the round's claim, pending claims when it failed and the start
 * watchdog when it was answered. Where the cloud or the media server gives no usable answer, the
 * session is left for a later round instead of being failed.
 */
#include "cloudsync/live_relay/relay_probes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>

#include "base/debug_quote.hpp"
#include "config/live_debug.hpp"
#include "live/capture_outputs.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;
using nlohmann::json;

// Only a 404 or a readable 2xx answer can fail a fork; no status, another status or a body that is
// not JSON counts as no evidence. For example, 200 with {"bytesReceived":4096} passes with 4096,
// 200 with {"bytesReceived":0,"ready":true} fails as "fork_no_frames" with ready true, and a 500
// decides nothing.
ForkProbeOutcome classify_fork_probe(const MediaApiAnswer& answer) {
    using Kind = ForkProbeOutcome::Kind;
    if (!answer.status) return {};
    if (*answer.status == 404) return {Kind::Failed, 0, "fork_path_missing", std::nullopt};
    if (*answer.status < 200 || *answer.status > 299) return {};
    // The false turns exceptions off: a broken body comes back as a discarded value, tested next.
    auto body = json::parse(answer.body, nullptr, false);
    if (body.is_discarded()) return {};
    if (body.is_object()) {
        auto bytes = body.find("bytesReceived");
        if (bytes != body.end()) {
            if (bytes->is_number_unsigned() && bytes->get<std::uint64_t>() > 0)
                return {Kind::Passed, bytes->get<std::uint64_t>(), {}, std::nullopt};
            // is_number_integer is also true for unsigned values, so this branch takes the signed
            // ones only. Testing the sign before the cast keeps a count of -1 from becoming a huge
            // number that passes.
            if (bytes->is_number_integer() && !bytes->is_number_unsigned() &&
                bytes->get<std::int64_t>() > 0)
                return {Kind::Passed,
                        static_cast<std::uint64_t>(bytes->get<std::int64_t>()),
                        {},
                        std::nullopt};
        }
    }
    bool ready = false;
    if (body.is_object())
        if (auto r = body.find("ready"); r != body.end() && r->is_boolean()) ready = r->get<bool>();
    // A missing or non-boolean "ready" is reported as false here; no value at all is kept for the
    // 404 case, so the two failures stay distinguishable in the receipt.
    return {Kind::Failed, 0, "fork_no_frames", ready};
}

void run_fork_probes(const SessionStageEnv& env, const std::vector<json>& rows, MonoTime now) {
    using Kind = ForkProbeOutcome::Kind;
    for (const auto& [id, camera] : lg::fork_probe_due(now)) {
        // A session the cloud no longer shows as active needs no verdict, so its probe is dropped
        // before the media server is asked.
        if (row_status(rows, id) != "active") {
            lg::fork_probe_forget(id);
            continue;
        }
        const auto out = classify_fork_probe(env.path_get(lg::camera_fork_path_name(camera)));
        switch (out.kind) {
            case Kind::NoEvidence:
                spdlog::info(
                    "live: 会话 {} 真帧探针无证据顺延（相机 {} cam path "
                    "bytesReceived=unknown），下轮再查",
                    id, camera);
                // The probe is not forgotten here, so the session stays open to a later verdict.
                break;
            case Kind::Passed: {
                std::string online = "unknown";
                if (auto started = lg::tracker_started_at(id)) {
                    // Time from the tracked start to the round's time stamp, held at zero if the
                    // start is the later of the two: a start at 100.0 s and a round at 102.5 s log
                    // 2500.
                    const auto span = now > *started ? now - *started : MonoTime::duration{};
                    online = std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
                }
                spdlog::info(
                    "live: 会话 {} 真帧探针销账（相机 {} cam path bytesReceived={} "
                    "fork_online_after_claim_ms={}），fork 已产帧、会话继续",
                    id, camera, out.bytes_received, online);
                lg::fork_probe_forget(id);
                break;
            }
            case Kind::Failed: {
                spdlog::warn(
                    "live: 会话 {} 真帧探针落败（相机 {} sub_reason={} cam path bytesReceived={} "
                    "ready={}），落 failed（LIVE_SOURCE_NO_FORK）",
                    id, camera, out.sub_reason, 0, some_or_none(out.path_ready));
                json detail = json::object();
                detail["stage"] = "fork_frame_probe";
                detail["sub_reason"] = out.sub_reason;
                detail["session_id"] = id;
                detail["camera_id"] = camera;
                detail["bytes_received"] = 0;
                // An explicit null tells a missing path from one that exists but is not ready.
                detail["path_ready"] = out.path_ready ? json(*out.path_ready) : json(nullptr);
                fail_relay_session(
                    env, id, "start_failed", "LIVE_SOURCE_NO_FORK", std::move(detail),
                    fmt::format(
                        "Vision 直播会话 {} 真帧探针落败（相机 {}，sub_reason={}）：fork "
                        "未产帧，云端会话已落 failed＋LIVE_SOURCE_NO_FORK（Hub 本地 mediamtx "
                        "证据，日志原文留本机 live/mediamtx.log）",
                        id, camera, out.sub_reason),
                    "live: 常开驱动会话 {} 真帧探针落败，摘除驱动账（相机 {}）");
                break;
            }
        }
    }
}

void judge_pending_claims(const SessionStageEnv& env, std::string_view sub_reason,
                          std::uint64_t streak, std::string_view fail_code, MonoTime now) {
    for (const auto& id : env.book.pending_claims_due(now)) {
        json detail = json::object();
        detail["stage"] = "claim";
        detail["sub_reason"] = sub_reason;
        detail["claim_fetch_fail_streak"] = streak;
        detail["hub_row_id"] = env.hub_row;
        spdlog::warn(
            "live: 会话 {} 信号待领过宽限仍领取失败（sub_reason={} 连败 {} 轮），尝试落 "
            "failed＋{}（回执走同一故障通道、未达时靠新信号或云端 sweeper 兜底）",
            id, sub_reason, streak, fail_code);
        if (env.fail_session) env.fail_session(id, "claim_fetch_failed", fail_code, detail);
        // Leaves the book whatever became of the receipt, so one overdue claim gets one attempt
        // and is not judged again by the next failed round.
        env.book.watch_forget_pending_claim(id);
    }
}

void run_start_watchdog(const SessionStageEnv& env) {
    const auto due = env.book.watch_due_sessions(env.now());
    if (due.empty()) return;
    const auto deadline = live_debug_params().verdict_deadline_secs;
    // A missing callback is turned into the same error as a failed query. Both end the watchdog
    // here with nothing judged, because without the cloud's status a session that is already
    // running could be failed.
    auto rows = env.list_sessions ? env.list_sessions(due)
                                  : Result<std::vector<json>>(std::unexpected("no channel"));
    if (!rows) {
        spdlog::warn("live: 看门狗对账查询失败（下轮再试）: {}", rows.error());
        return;
    }
    std::map<std::string, std::string, std::less<>> status;
    for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        auto id = r.find("id");
        auto st = r.find("status");
        if (id == r.end() || st == r.end() || !id->is_string() || !st->is_string()) continue;
        status[id->get<std::string>()] = st->get<std::string>();
    }
    for (const auto& id : due) {
        auto it = status.find(id);
        // A session absent from the answer, or whose row lacked a text id or status, is let go
        // like one that moved on. With A, B and C due and rows showing A "starting" and B
        // "active", only A fails; B and C just leave the watch.
        if (it == status.end() || it->second != "starting") {
            env.book.watch_note_verdicted(id);
            continue;
        }
        spdlog::warn("live: 会话 {} 领取后超 {}s 未落回执，看门狗自裁（LIVE_START_TIMEOUT）", id,
                     deadline);
        json detail = json::object();
        detail["watchdog"] = "hub_local";
        detail["waited_secs"] = deadline;
        if (env.fail_session)
            env.fail_session(id, "start_failed", "LIVE_START_TIMEOUT", std::move(detail));
        env.book.note_watchdog_timeout(env.hub_row);
        // Unlike an overdue pending claim, this session was claimed and its start may have left a
        // tracker entry, live requests and a push tool behind. They are taken down here without
        // regard to whether the receipt got through.
        lg::tracker_note_stopped(id);
        if (env.clear_live_requests) env.clear_live_requests(id);
        lg::relay_push_stop(id);
    }
}

bool run_running_sessions(const SessionStageEnv& env) {
    if (lg::tracker_active_ids().empty()) {
        // Nothing tracked: what still waits for evidence is let go at its deadline.
        confirm_overdue_relays(env, env.now());
        return false;
    }
    const auto rows = reconcile_live_sessions(env);
    // Without rows there is nothing to check against, so the overdue confirmations wait too. The
    // caller starts the push-tool check only on true, so false also puts that off.
    if (!rows) return false;
    // Taken after the cloud request, so the time spent waiting for it counts towards the deadlines
    // below.
    const auto now = env.now();
    check_live_sessions(env, *rows, now);
    confirm_overdue_relays(env, now);
    run_fork_probes(env, *rows, now);
    return true;
}

}  // namespace plenwarth::cloud::live_relay
