/*
 * Keeps a realtime subscription to the signal table and turns inserted rows into wake-ups for the
 * worker that the row's domain names. The outer task reads targets and configuration, runs a
 * session and reconnects when it ends; the session joins the channel, then mixes heartbeats,
 * target checks and reads on one thread. A session that returns no text ended because the targets
 * changed and is reopened without a pause; a text means a break and is followed by one. The shared
 * healthy flag is raised after a join and lowered when the session ends.
 */
#include "cloudsync/sync_table_signal.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud/realtime.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/supervised.hpp"
#include "config/api_base.hpp"
#include "diag/log_pull.hpp"
#include "live/live_report.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::sync_table_signal {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using json_access::member;

// Blank text counts as absent, so an empty trace id is later replaced by a fresh one instead of
// being logged empty.
std::optional<std::string> non_blank(std::optional<std::string> t) {
    if (!t || trim(*t).empty()) return std::nullopt;
    return t;
}

}  // namespace

// Walks event, payload, data and record, and gives nothing at the first level that is absent or of
// another kind, so replies to heartbeats on the same socket drop out here.
std::optional<TableSignal> parse_signal_record(const json& v) {
    if (json_access::text(v, "event") != "postgres_changes") return std::nullopt;
    const auto* payload = member(v, "payload");
    const auto* data = payload != nullptr ? member(*payload, "data") : nullptr;
    if (data == nullptr || json_access::text(*data, "type") != "INSERT") return std::nullopt;
    const auto* record = member(*data, "record");
    if (record == nullptr) return std::nullopt;
    auto hub_id = json_access::text(*record, "hub_id");
    auto domain = json_access::text(*record, "domain");
    if (!hub_id || !domain) return std::nullopt;
    TableSignal sig{
        std::move(*hub_id), std::move(*domain), non_blank(json_access::text(*record, "trace_id")),
        std::nullopt,       std::nullopt,       std::nullopt};
    // The row's own payload is optional: without an object here the signal still stands, with
    // change, camera and session left empty.
    if (const auto* p = member(*record, "payload"); p != nullptr && p->is_object()) {
        sig.change = json_access::text(*p, "change");
        sig.camera_id = json_access::text(*p, "camera_id");
        sig.session_id = non_blank(json_access::text(*p, "session_id"));
    }
    return sig;
}

// The row acts as a hint: the work itself is left to the worker that is woken. The log line comes
// after the wake, so it reports something already done.
void apply_table_signal(const std::shared_ptr<HubState>& state, std::string_view org_id,
                        const TableSignal& sig) {
    ChainCtx ctx{sig.trace_id.value_or(uuid_v4()), std::string(org_id), sig.hub_id, sig.camera_id};
    const std::string change = sig.change.value_or("");
    const auto& d = sig.domain;
    std::string detail;
    if (d == "hub.upgrade") {
        state->upgrade_handle->request_poll();
        detail = fmt::format("收到信号表事件 domain={}，已唤醒远程升级领取轮（全量拉未决指令）", d);
    } else if (d == "hub.log_pull") {
        state->log_pull_handle->wake.notify();
        detail = fmt::format(
            "收到信号表事件 domain={}，已唤醒 Hub 日志拉取领取轮（拉 pending 明细）", d);
    } else if (d == "vision.session") {
        state->live_claim_wake.notify();
        if (sig.change == "live_requested" && sig.session_id)
            live_report::watch_note_pending_claim(sig.hub_id, *sig.session_id, *state->clock);
        detail = fmt::format(
            "收到信号表事件 domain={} change={}，已唤醒 Vision 直播领取轮（即刻 claim）", d,
            change);
    } else if (d == "dezizidado.session") {
        state->dezizidado_handle->request_live_claim();
        detail = fmt::format(
            "收到信号表事件 domain={} change={}，已唤醒实况领取轮（live manager 即刻 claim）", d,
            change);
    } else if (d == "dezizidado.registry") {
        state->dezizidado_handle->request_discovery_refresh();
        detail = fmt::format(
            "收到信号表事件 domain={} change={}，已唤醒 DeziZidado 名册/发现轮（全量对账）", d,
            change);
    } else if (d == "vision.distribution") {
        state->edge_manifest_wake.notify();
        detail = fmt::format(
            "收到信号表事件 domain={} change={}，已唤醒 Edge 包清单对账轮（即刻拉取清单）", d,
            change);
    } else {
        // Nothing is woken, and the early return skips the "ok" line at the end, so an
        // unregistered domain is not logged as handled.
        chain_log("sync_table_signal", ctx, std::nullopt, "info", "unknown_domain",
                  fmt::format("收到未登记 domain={} 的信号行，不动作（新域须先登记消费）", d));
        return;
    }
    chain_log("sync_table_signal", ctx, std::nullopt, "ok", std::nullopt, detail);
}

std::optional<DiagEventInput> wake_health_event(bool previous, bool current) {
    if (previous == current) return std::nullopt;
    if (current) {
        return DiagEventInput::warning(
            "live_wake_health", "LIVE_WAKE_HEALTHY",
            "领取面信号通道变迁：healthy=false→true（订阅 join 成功，双领取轮切兜底档）");
    }
    return DiagEventInput::warning(
        "live_wake_health", "LIVE_WAKE_UNHEALTHY",
        "领取面信号通道变迁：healthy=true→false（信号通道降级，双领取轮回落 claim_poll 原节奏）");
}

void set_wake_healthy(const std::shared_ptr<HubState>& state, bool healthy) {
    // The exchange stores the new value and returns the old one in a single step, so two callers
    // cannot both report the same change. The flag is set even when the gate below holds the event
    // back.
    const bool previous = state->wake_healthy.exchange(healthy);
    auto event = wake_health_event(previous, healthy);
    if (!event) return;
    // Up and down have separate codes, hence separate windows: a link that flaps every minute
    // gives at most one event of each per 10 minutes.
    if (!cloud::cloud_event_gate().admit("live_wake_health", event->error_code.value_or(""),
                                         state->clock->mono()))
        return;
    diag_report::record_from_state(state, std::move(*event));
}

std::string phx_reply_error_detail(const json& reply) {
    const auto* payload = member(reply, "payload");
    if (payload == nullptr) return "（无 payload）";
    const auto* response = member(*payload, "response");
    std::string text = json_access::compact_text(response != nullptr ? *response : *payload);
    // Counted in characters, not bytes, so the cut cannot split a multi-byte character: 501
    // characters become the first 500 and the mark.
    if (utf8::count_chars(text) > 500) {
        text = std::string(utf8::first_chars(text, 500)) + "…（已截断）";
    }
    return text;
}

std::string signal_ws_url(std::string_view base, std::string_view key) {
    return cloud::realtime_url(base, key);
}

namespace {

cloud::PhxSubscription signal_subscription(const std::vector<sync_signal::SignalTarget>& targets) {
    cloud::PhxSubscription sub{std::string(kTopic), std::string(kTable), "INSERT", {}};
    for (const auto& [org, hub] : targets) sub.filters.push_back(fmt::format("hub_id=eq.{}", hub));
    return sub;
}

}  // namespace

std::string join_message(const std::vector<sync_signal::SignalTarget>& targets) {
    return cloud::phx_join_message(signal_subscription(targets));
}

std::string heartbeat_message(std::uint64_t ref) { return cloud::phx_heartbeat(ref); }

std::string without_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    // The search resumes past the three asterisks just written; from `pos` it would match them
    // again without end if the secret were itself an asterisk. With the secret `abc`, `k=abc&v=1`
    // becomes `k=***&v=1`.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

namespace {

// The session proper, with the key kept out of every text it returns.
std::optional<std::string> run_session(const std::shared_ptr<HubState>& state,
                                       const std::string& base, const std::string& key,
                                       const std::vector<sync_signal::SignalTarget>& targets,
                                       const SignalConnector& connect, const SessionTiming& timing,
                                       std::stop_token stop) {
    const Clock& clock = *state->clock;
    auto conn = connect(signal_ws_url(base, key), timing.connect_timeout, stop);
    if (!conn) {
        if (conn.error().timed_out) return "信号表连接超时";
        return fmt::format("信号表连接失败: {}", conn.error().text);
    }
    auto& sock = **conn;
    std::map<std::string, std::string> rows;
    for (const auto& [org, hub] : targets) rows[hub] = org;

    if (auto err = sock.send_text(join_message(targets)))
        return fmt::format("信号表 join 发送失败: {}", *err);

    // The join: the first "phx_reply" settles it.
    using Join = cloud::PhxJoinResult::Kind;
    auto joined = cloud::phx_await_join(sock, clock, timing.join_timeout, stop);
    switch (joined.kind) {
        case Join::Joined: break;
        case Join::Stopped: return "信号表连接关闭";
        case Join::Timeout: return "信号表订阅超时";
        case Join::Closed: return "信号表连接在 join 阶段关闭";
        case Join::ReadError: return fmt::format("信号表读取失败: {}", joined.error);
        case Join::Refused:
            return fmt::format("信号表订阅被拒绝（topic {}）: {}", kTopic,
                               phx_reply_error_detail(joined.reply));
    }

    // Both timers fire at once after the join, then at their periods; silence
    // counts from the join. Taken before the session is reported healthy.
    auto next_heartbeat = clock.mono();
    // A target check right after the join catches a binding change made while the connection was
    // being set up.
    auto next_check = next_heartbeat;
    cloud::PhxSilence silence{timing.silence, next_heartbeat};

    spdlog::info("信号表订阅成功：{} 条 Hub 行（云端注册/启停变更将立即唤醒）", targets.size());
    set_wake_healthy(state, true);
    // Rows inserted while no subscription was up do not arrive later, so the calls below wake
    // workers once to catch up on what they may have missed.
    state->dezizidado_handle->request_discovery_refresh();
    state->upgrade_handle->request_poll("远程升级领取轮被信号表订阅成功唤醒（提前一轮）");
    state->dezizidado_handle->request_live_claim();
    state->live_claim_wake.notify("Vision 直播领取轮被信号表订阅成功唤醒（提前一轮）");
    state->edge_manifest_wake.notify();

    std::uint64_t ref = 1;
    thread_local std::minstd_rand gen{std::random_device{}()};
    for (;;) {
        if (stop.stop_requested()) return "信号表连接关闭";
        // The branch looked at first is chosen at random; the other two follow
        // in a fixed rotation, so none starves.
        const int first = static_cast<int>(gen() % 3);
        // One pass does at most one action, then draws again. With `first` = 2 it reads, then
        // tries the heartbeat, then the target check; a `continue` below moves on to the next
        // branch, or ends the pass once `acted` is set.
        bool acted = false;
        for (int k = 0; k < 3 && !acted; ++k) {
            const int branch = (first + k) % 3;
            const auto now = clock.mono();
            if (branch == 0 && now >= next_heartbeat) {
                // Counted from now, not from the missed due time, so a late turn does not cause a
                // burst of heartbeats.
                next_heartbeat = now + timing.heartbeat;
                if (sock.send_text(heartbeat_message(++ref))) return "信号表心跳发送失败";
                acted = true;
            } else if (branch == 1 && now >= next_check) {
                next_check = now + timing.target_check;
                auto now_targets = sync_signal::desired_targets(state);
                // Whole pairs are compared, so a hub that moved to another organisation also
                // counts. The filters were fixed at the join, which is why a change needs a new
                // session.
                if (now_targets != targets) {
                    spdlog::info("信号表订阅集变化（{} → {} 条），重建订阅", targets.size(),
                                 now_targets.size());
                    return std::nullopt;
                }
                acted = true;
            } else if (branch == 2) {
                // Sleeps until a frame, the next tick or the silence limit (a
                // tick due already: takes only a frame that is there). A
                // binding round that changed the targets ends the sleep and
                // brings the target check forward.
                const auto until = std::min({next_heartbeat, next_check, silence.deadline()});
                // A second stop source lets two things end the read: the caller's stop, through
                // `outer`, and a target wake, through the armed callback. If `arm` returns false
                // the read is skipped and `frame` stays empty.
                std::stop_source read_stop;
                std::stop_callback outer(stop, [read_stop]() mutable { read_stop.request_stop(); });
                auto& wake = state->signal_targets_wake;
                std::optional<SignalFrame> frame;
                if (wake.arm([read_stop]() mutable { read_stop.request_stop(); }))
                    frame = sock.read(clock, until, read_stop.get_token());
                wake.disarm();
                // A frame that came in together with the wake is still handled below; marking the
                // pass as acted keeps an empty read from being judged as silence.
                if (wake.try_take()) {
                    next_check = clock.mono();
                    acted = true;
                }
                if (!frame) {
                    if (stop.stop_requested()) return "信号表连接关闭";
                    if (acted) continue;
                    if (silence.over(clock.mono())) {
                        return fmt::format("信号表读取失败: {}s 内未收到任何数据",
                                           timing.silence.count());
                    }
                    continue;
                }
                // Any frame counts as a sign of life, even one ignored below, so heartbeat answers
                // keep a quiet subscription up, while a link that only accepts sends runs into the
                // limit.
                silence.last_heard = clock.mono();
                acted = true;
                if (frame->kind == SignalFrame::Kind::Closed) return "信号表连接关闭";
                if (frame->kind == SignalFrame::Kind::Error)
                    return fmt::format("信号表读取失败: {}", frame->data);
                // From here on, a frame that is not text, not JSON, not a signal or not for a
                // subscribed hub is dropped without ending the session.
                if (frame->kind != SignalFrame::Kind::Text) continue;
                auto v = cloud::parse_frame_json(frame->data);
                if (!v) continue;
                auto sig = parse_signal_record(*v);
                if (!sig) continue;
                auto it = rows.find(sig->hub_id);
                if (it != rows.end()) apply_table_signal(state, it->second, *sig);
            }
        }
    }
}

}  // namespace

std::optional<std::string> table_signal_session(
    const std::shared_ptr<HubState>& state, const std::string& base, const std::string& key,
    const std::vector<sync_signal::SignalTarget>& targets, const SignalConnector& connect,
    const SessionTiming& timing, std::stop_token stop) {
    auto out = run_session(state, base, key, targets, connect, timing, std::move(stop));
    // The address is built with the key, so a connection error may quote it; the text is masked
    // here, before the caller logs it.
    if (out) *out = without_secret(std::move(*out), key);
    return out;
}

SignalConnector realtime_signal_connector() {
    return cloud::realtime_connector(cloud::kRealtimeMaxMessage);
}

void run_sync_table_signal_task(const std::shared_ptr<HubState>& state,
                                const SignalConnector& connect, const SessionTiming& timing,
                                std::stop_token stop) {
    // Waits grow 5, 10, 20, 40, then 60 s and stay there; a session that ended for changed targets
    // sets them back to 5 s.
    std::chrono::seconds delay{5};
    cloud::UnusableAddressNote bad_address;
    while (!stop.stop_requested()) {
        auto targets = sync_signal::desired_targets(state);
        auto [base, key] = state->config.read([](const HubConfig& c) {
            return std::pair{c.cloud.supabase_url, c.cloud.supabase_anon_key};
        });
        // A base that fails the data-service rule never gets the key.
        const auto checked = validate_supabase_url(base);
        // With something still unset the loop polls every 10 s, so a later binding or
        // configuration is picked up without a restart. The address is noted as unusable only when
        // everything else is in place.
        if (targets.empty() || base.empty() || key.empty() || !checked) {
            if (!targets.empty() && !base.empty() && !key.empty())
                bad_address.unusable("信号表通道", base, 10s);
            if (!cloud::sleep_for(*state->clock, 10s, stop)) return;
            continue;
        }
        bad_address.usable();
        set_wake_healthy(state, false);
        std::optional<std::string> result;
        // A throw ends only this session: it counts as a failed one.
        if (auto thrown = cloud::run_catching([&] {
                result = table_signal_session(state, *checked, key, targets, connect, timing, stop);
            }))
            result = "会话异常: " + *thrown;
        // Reached after a throw as well, since `run_catching` has returned by then, so the flag
        // does not stay true into the pause.
        set_wake_healthy(state, false);
        // Checked before the result is used: a stopped session also returns a text, which would
        // otherwise be logged as a break.
        if (stop.stop_requested()) return;
        if (!result) {
            delay = std::chrono::seconds{5};
            continue;
        }
        spdlog::warn("信号表通道中断: {}；{}s 后重连（30s 轮询兜底不受影响）", *result,
                     delay.count());
        if (!cloud::sleep_for(*state->clock, delay, stop)) return;
        delay = std::min(delay * 2, std::chrono::seconds{60});
    }
}

}  // namespace plenwarth::sync_table_signal
