/*
 * Carries out one round's work on the relay sessions the gateway tracks. reconcile_live_sessions
 * fetches the cloud's rows for the tracked ids and takes down those no longer live;
 * check_live_sessions uses the same rows to pick the sessions for check_one, which gathers
 * evidence and then ends in a failure verdict, a relay confirmation, a soft signal or nothing.
 * confirm_overdue_relays settles sessions whose confirmation is overdue. What lasts between rounds
 * is held by the gateway's trackers and the live book, reached through lg:: calls and
 * SessionStageEnv. Failure verdicts end in fail_relay_session, which also stops the tracking, so
 * later steps no longer count the session as running.
 */
#include "cloudsync/live_relay/relay_sessions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/debug_quote.hpp"
#include "base/http_client.hpp"
#include "cloud/machine_api.hpp"
#include "config/live_debug.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;
using nlohmann::json;

namespace {

// The result points into `rows`, so it is valid only while that vector lives unchanged. With
// duplicate ids the first row wins.
const json* find_row(const std::vector<json>& rows, std::string_view session_id) {
    for (const auto& r : rows) {
        if (!r.is_object()) continue;
        auto id = r.find("id");
        // The string test has to come before get_ref, which throws on a value of another type; a
        // row with a numeric id is passed over instead.
        if (id != r.end() && id->is_string() && id->get_ref<const std::string&>() == session_id)
            return &r;
    }
    return nullptr;
}

// The path's "ready" from a paths/get answer: unknown unless a 2xx carries a boolean.
std::optional<bool> path_ready_of(const MediaApiAnswer& a) {
    if (!a.status || *a.status < 200 || *a.status > 299) return std::nullopt;
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object, so a broken body gives "unknown" at the next test.
    auto body = json::parse(a.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto ready = body.find("ready");
    if (ready == body.end() || !ready->is_boolean()) return std::nullopt;
    return ready->get<bool>();
}

// Whether a paths/get answer lists at least one reader.
bool has_readers(const MediaApiAnswer& a) {
    if (!a.status || *a.status < 200 || *a.status > 299) return false;
    auto body = json::parse(a.body, nullptr, false);
    if (!body.is_object()) return false;
    auto readers = body.find("readers");
    return readers != body.end() && readers->is_array() && !readers->empty();
}

// Keeps three states in the receipt's detail: true, false, and null for "could not be told".
json ready_value(std::optional<bool> ready) { return ready ? json(*ready) : json(nullptr); }

// Readiness queries and path removal both build the name with this function, so they address the
// same path: id "abc" gives "live/abc".
std::string session_path_name(std::string_view session_id) {
    return fmt::format("live/{}", session_id);
}

// One session's scheduled check; `status` is its cloud status.
void check_one(const SessionStageEnv& env, const std::string& id, const std::string& status,
               MonoTime now) {
    const auto started_at = lg::tracker_started_at(id);
    const auto last_probe = lg::stream_health_probe(id);
    // Stands before any request or log read, so a session that is not due costs no I/O. It also
    // gates the soft signal, which is considered only on a turn where the health check is due.
    if (!lg::stream_health_due_current(started_at, last_probe, now)) return;
    const bool soft_due = lg::soft_signal_due(started_at, lg::soft_signal_last(id), now);

    // Path readiness and the log.
    const auto push = lg::relay_push_status(id);
    // Stays empty when the media server gives no usable answer; the code below keeps that apart
    // from a definite false.
    std::optional<bool> ready;
    lg::RelayLogScan scan;
    // The log scan resumes where the last probe stopped, or at 0 for a session not probed yet.
    std::uint64_t offset = last_probe ? last_probe->log_offset : 0;
    // Two sources of truth. Without a push status, readiness comes from the media server and
    // evidence from its log. With one, the push's running flag stands in for readiness, the scan
    // stays empty, and the old log offset is carried forward unchanged.
    if (!push) {
        ready = path_ready_of(env.path_get(session_path_name(id)));
        scan = lg::scan_relay_log_at(env.media_log, id, offset);
        offset = scan.log_offset;
    } else {
        ready = push->running;
    }
    // Noted before any of the returns below, so every outcome of this check moves the probe record
    // and the log offset forward.
    lg::stream_health_note_probed(id, offset);
    const auto evidence = lg::relay_evidence_note(id, scan);
    lg::relay_step_note_scan(id, scan);

    // Handshake evidence.
    const auto ledger = lg::relay_step_ledger(id);
    // Looked into only while the push has started with neither a handshake nor a failure on the
    // ledger, which spares the extra path query otherwise. A reader on the path counts as the
    // handshake, or, with a push status, the push running.
    if (ledger.push_started && !ledger.push_handshake && !ledger.push_failed) {
        if (!push) {
            if (has_readers(env.path_get(session_path_name(id)))) lg::relay_step_note_handshake(id);
        } else if (push->running) {
            lg::relay_step_note_handshake(id);
        }
    }

    // Verdicts: the first that holds.
    if (const auto issue = lg::relay_push_issue(evidence, now)) {
        // An issue already reported ends the check here, so it neither posts a second receipt nor
        // falls through to a confirmation or a soft signal.
        if (lg::relay_health_reported(id)) return;
        lg::relay_health_note_reported(id, *issue);
        const auto codes = push_failure_codes(*issue);
        spdlog::warn(
            "live: 会话 {} 转推探针落败：sub_reason={} sub_kind={} runonavailable_exits={} "
            "path_ready={}（证据在本机 live/mediamtx.log），落 failed（{}）",
            id, *issue, codes.sub_kind, evidence.exits, some_or_none(ready), codes.fail_code);
        json detail = json::object();
        detail["stage"] = "relay_health_probe";
        detail["sub_reason"] = *issue;
        detail["sub_kind"] = codes.sub_kind;
        detail["session_id"] = id;
        detail["runonavailable_exits"] = evidence.exits;
        detail["path_ready"] = ready_value(ready);
        fail_relay_session(
            env, id, "relay_push_failed", codes.fail_code, std::move(detail),
            fmt::format("Vision 直播会话 {} 转推腿失败（子因 {}／{}，runOnAvailable 退出 {} "
                        "次）：云端会话已落 failed＋{}（Hub 本地 mediamtx 证据，日志原文留本机 "
                        "live/mediamtx.log）",
                        id, *issue, codes.sub_kind, evidence.exits, codes.fail_code),
            "live: 常开驱动会话 {} 转推探针落败，摘除驱动账（相机 {}）");
        return;
    }
    // Reached only without a push issue, and only for sessions that have no push status. Having
    // been reported for either failure kind rules out this verdict too.
    if (!push && !lg::relay_health_reported(id) &&
        lg::relay_no_push_evidence(evidence, ready, started_at, now)) {
        constexpr std::string_view code = "LIVE_RELAY_PUSH_FAILED";
        lg::relay_health_note_reported(id, lg::relay_class::kNoPushEvidence);
        spdlog::warn(
            "live: 会话 {} 转推零证据裁决：path_ready=true 而转推步零证据满 {}s（台账 started "
            "无、证据账全空），落 failed（{}）",
            id, live_debug_params().no_push_evidence_grace_secs, code);
        json detail = json::object();
        detail["stage"] = "relay_health_probe";
        detail["sub_reason"] = lg::relay_class::kNoPushEvidence;
        detail["sub_kind"] = "no_evidence";
        detail["session_id"] = id;
        detail["runonavailable_exits"] = evidence.exits;
        detail["path_ready"] = ready_value(ready);
        fail_relay_session(
            env, id, "no_push_evidence", code, std::move(detail),
            fmt::format("Vision 直播会话 {} 转推步零证据（path "
                        "已就绪、推流件从未启动、转推台账与证据账全空满宽限）：云端会话已落 "
                        "failed＋{}、sub_reason=no_push_evidence（Hub 本地证据，日志原文留本机 "
                        "live/mediamtx.log）",
                        id, code),
            "live: 常开驱动会话 {} 转推零证据裁决，摘除驱动账（相机 {}）");
        return;
    }
    // An empty optional does not equal true, so an unknown readiness never confirms a relay. The
    // pending test comes first because relay_confirm_verdict acts on the book as well as
    // answering; the line is logged only when it returns true.
    if (ready == true && env.book.is_relay_pending(id) && env.book.relay_confirm_verdict(id))
        spdlog::info(
            "live: 会话 {} 中继确认成立（path ready＋转推探针零失败证据），计 verdicts_active", id);

    // Soft signal: only for a session the cloud already shows as active.
    if (status != "active" || !soft_due) return;
    std::string_view issue;
    // A failure class from this turn's scan wins even over a ready path. Without a class, a ready
    // path is fine, while false and unknown both give "source_absent": no class and no answer from
    // the media server still raises the signal.
    std::optional<std::string_view> cls = scan.push_class;
    if (cls)
        issue = "push_failed";
    else if (ready == true)
        return;
    else
        issue = "source_absent";
    // Noted whether or not a recorder is set, so the log warning is spaced out by soft_signal_due
    // as well as the event.
    lg::soft_signal_note(id);
    spdlog::warn(
        "live: 会话 {} 流健康探针异常：issue={} class={} path_ready={}（证据在本机 "
        "live/mediamtx.log）",
        id, issue, debug_optional(cls), some_or_none(ready));
    if (env.record)
        env.record(DiagEventInput::error(
            "vision_live", std::string("LIVE_STREAM_ABSENT"),
            fmt::format("Vision 直播会话 {} 起流后无流抵达中继：issue={} log_class={} "
                        "path_ready={}（Hub 本地 mediamtx 证据，日志原文留本机 "
                        "live/mediamtx.log）",
                        id, issue, cls ? *cls : std::string_view("-"), some_or_none(ready))));
}

}  // namespace

SessionBookPort live_book_port() {
    SessionBookPort b;
    b.is_relay_pending = live_report::is_relay_pending;
    b.relay_confirm_verdict = live_report::relay_confirm_verdict;
    b.relay_pending_due = live_report::relay_pending_due;
    b.watch_due_sessions = live_report::watch_due_sessions;
    b.pending_claims_due = live_report::pending_claims_due;
    b.watch_forget_pending_claim = live_report::watch_forget_pending_claim;
    b.watch_note_verdicted = live_report::watch_note_verdicted;
    b.note_watchdog_timeout = live_report::note_watchdog_timeout;
    return b;
}

SessionStageEnv live_session_env(const std::shared_ptr<HubState>& state, const MachineApi& api,
                                 std::string hub_row) {
    SessionStageEnv env;
    env.hub_row = hub_row;
    // The callbacks hold their own copies of `api` and `hub_row`, so they do not depend on the
    // caller's arguments staying alive.
    env.list_sessions = [api](const std::vector<std::string>& ids) {
        return api.vision_live_list(ids);
    };
    env.fail_session = [api, hub_row](const std::string& id, std::string_view end_reason,
                                      std::string_view fail_code, std::optional<json> detail) {
        fail_live_session_detailed(api, hub_row, id, std::string(fail_code),
                                   std::string(end_reason), detail);
    };
    env.path_get = media_path_get;
    env.remove_session_path = [](const std::string& id) {
        lg::mediamtx_path_delete(session_path_name(id));
    };
    // Both handles are copied when the environment is built; one that is null at that time is
    // skipped for the environment's whole life.
    env.clear_live_requests = [handle = state->dezizidado_handle,
                               vision = state->vision_runtime](const std::string& id) {
        if (handle) handle->clear_live_request_by_session(id);
        if (vision) vision->clear_live_request_by_session(id);
    };
    // Holds a shared pointer, so the environment keeps the station's state alive for as long as it
    // exists.
    env.record = [state](DiagEventInput in) {
        diag_report::record_from_state(state, std::move(in));
    };
    env.now = [] { return lg::gateway_now(); };
    env.media_log = lg::mediamtx_log_path();
    env.book = live_book_port();
    return env;
}

MediaApiAnswer media_path_get(std::string_view path_name) {
    HttpRequest req;
    req.method = "GET";
    req.url = lg::mediamtx_api_url("paths/get", path_name);
    req.timeout = std::chrono::seconds{live_debug_params().mediamtx_api_timeout_secs};
    req.connect_timeout = req.timeout;
    req.no_proxy = true;
    // Caps the answer at 4 << 20, which is 4,194,304.
    req.max_body = 4u << 20;
    auto r = HttpClient().send(req);
    // A transport failure becomes an answer without a status, which path_ready_of reads as unknown
    // and has_readers as no reader.
    if (!r) return {};
    return {r->status, std::move(r->body)};
}

// Both views in the result refer to string literals, so they may be kept freely. A sub-reason not
// named here falls through to the last line: kTlsVerifyFailed gives the WHIP code with "tls", an
// unfamiliar text gives LIVE_RELAY_PUSH_FAILED with "other".
PushFailureCodes push_failure_codes(std::string_view sub_reason) {
    using namespace lg::relay_class;
    constexpr std::string_view whip = "LIVE_WHIP_PUBLISH_FAILED";
    if (sub_reason == kNoPushEvidence) return {"LIVE_RELAY_PUSH_FAILED", "no_evidence"};
    if (sub_reason == kWhipPushFailed) return {whip, "http"};
    if (sub_reason == kTlsVerifyFailed) return {whip, "tls"};
    if (sub_reason == kHookExecFailed || sub_reason == kPushConnectFailed ||
        sub_reason == kRunOnReadyFailed || sub_reason == kSpawnFailed)
        return {whip, "other"};
    return {"LIVE_RELAY_PUSH_FAILED", "other"};
}

std::optional<std::string> row_status(const std::vector<json>& rows, std::string_view session_id) {
    const auto* row = find_row(rows, session_id);
    if (!row) return std::nullopt;
    auto st = row->find("status");
    if (st == row->end() || !st->is_string()) return std::nullopt;
    return st->get<std::string>();
}

// A missing row or a status that is not text yields an empty optional, which equals neither word,
// so the session counts as not live.
bool row_is_live(const std::vector<json>& rows, std::string_view session_id) {
    const auto st = row_status(rows, session_id);
    return st == "active" || st == "starting";
}

void fail_relay_session(const SessionStageEnv& env, const std::string& session_id,
                        std::string_view end_reason, std::string_view fail_code, json detail,
                        std::string diag_message, std::string_view eviction_line) {
    // The optional hooks are each tested before use, so an environment that leaves some of them
    // empty still gets the remaining steps.
    if (env.fail_session) env.fail_session(session_id, end_reason, fail_code, std::move(detail));
    if (env.record) {
        auto ev =
            DiagEventInput::error("vision_live", std::string(fail_code), std::move(diag_message));
        ev.session_id = session_id;
        env.record(std::move(ev));
    }
    lg::fork_probe_forget(session_id);
    lg::tracker_note_stopped(session_id);
    if (env.clear_live_requests) env.clear_live_requests(session_id);
    if (auto camera = lg::evict_always_on_drive_by_session(session_id))
        spdlog::info(fmt::runtime(eviction_line), session_id, *camera);
    if (env.remove_session_path) env.remove_session_path(session_id);
    lg::relay_push_stop(session_id);
}

std::optional<std::vector<json>> reconcile_live_sessions(const SessionStageEnv& env) {
    const auto ids = lg::tracker_active_ids();
    if (!env.list_sessions) return std::nullopt;
    auto rows = env.list_sessions(ids);
    if (!rows) {
        spdlog::warn("live: 在播会话对账查询失败（本轮不裁决）: {}", rows.error());
        // A failed query must not look like an empty list, because the loop below would then take
        // down every tracked session.
        return std::nullopt;
    }
    for (const auto& id : ids) {
        // A session the cloud left out of its answer is treated like an ended one and taken down.
        if (row_is_live(*rows, id)) continue;
        lg::tracker_note_stopped(id);
        // Ended before it was confirmed: no verdict of ours to count.
        if (env.book.watch_note_verdicted) env.book.watch_note_verdicted(id);
        if (auto camera = lg::evict_always_on_drive_by_session(id))
            spdlog::info("live: 常开驱动会话 {} 已终态，摘除驱动账（相机 {}）", id, *camera);
        if (env.clear_live_requests) env.clear_live_requests(id);
        if (env.remove_session_path) env.remove_session_path(id);
        lg::relay_push_stop(id);
    }
    return std::move(*rows);
}

void check_live_sessions(const SessionStageEnv& env, const std::vector<json>& rows, MonoTime now) {
    for (const auto& id : lg::tracker_active_ids()) {
        const auto status = row_status(rows, id);
        // The rows date from the earlier query, so a session tracked since then has no row, fails
        // both comparisons and waits for a later round.
        if (status != "active" && status != "starting") continue;
        check_one(env, id, *status, now);
    }
}

void confirm_overdue_relays(const SessionStageEnv& env, MonoTime now) {
    const auto tracked = lg::tracker_active_ids();
    for (const auto& id : env.book.relay_pending_due(now)) {
        // Only a session still tracked is confirmed; one whose start failed
        // or that ended is let go uncounted.
        if (std::ranges::find(tracked, id) == tracked.end()) {
            if (env.book.watch_note_verdicted) env.book.watch_note_verdicted(id);
            continue;
        }
        // The pending state may already be settled; the fallback is logged only when this call
        // reports a confirmation.
        if (env.book.relay_confirm_verdict(id))
            spdlog::warn(
                "live: 会话 {} 中继待确认账龄到期、无转推证据——无证据兜底确认，计 "
                "verdicts_active（兜底口径，非探针证实）",
                id);
    }
}

}  // namespace plenwarth::cloud::live_relay
