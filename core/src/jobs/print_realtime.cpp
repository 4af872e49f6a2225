#include "jobs/print_realtime.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>

#include "base/text.hpp"
#include "cloud/cloud_timing.hpp"
#include "jobs/print_poll.hpp"
#include "ledger/hub_status.hpp"
#include "logging/logging.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

std::pair<std::uint64_t, std::uint64_t> fingerprints(const PrintJobEnv& env) {
    return env.config->read([](const HubConfig& c) {
        return std::pair{printers_fingerprint(c.printers), scales_fingerprint(c.scales)};
    });
}

}  // namespace

bool RealtimeNews::lost(std::string_view error, std::chrono::nanoseconds held) {
    if (held >= kRealtimeHeld) last_.reset();
    tell_subscription_ = log_on_change(last_, failure_kind(error));
    return tell_subscription_;
}

PhxSubscription print_jobs_subscription(std::string_view org_id) {
    return PhxSubscription{std::string(kPrintJobsTopic),
                           "print_jobs",
                           "INSERT",
                           {fmt::format("organization_id=eq.{}", org_id)}};
}

std::string realtime_loop(const PrintChannelEnv& env, const SbClient& client,
                          std::string_view hub_row_id, const DeviceMap& mapping,
                          std::stop_token stop) {
    const Clock& clock = env.clock ? *env.clock : *system_clock();
    // The jobs' reports and write-backs run behind the loop, in job order;
    // they have all run when the loop returns.
    ElasticPool closing(1, 1);
    PrintJobEnv jobs = env.jobs;
    if (!jobs.closing) jobs.closing = &closing;
    // The change check's baseline is taken before connecting, not after the
    // catch-up poll: the mapping handed in is older than both, and a printer
    // edited while the loop connected or polled is then synced at the first
    // ledger tick instead of waiting for some later change.
    auto baseline = fingerprints(env.jobs);
    const auto connect = env.connect ? env.connect : realtime_connector(kRealtimeMaxJobMessage);
    auto conn =
        connect(realtime_url(client.base_url(), client.anon_key()), env.timing.connect, stop);
    if (!conn) {
        if (conn.error().timed_out) return "Realtime 连接超时";
        return fmt::format("Realtime 连接失败: {}", conn.error().text);
    }
    PhxSocket& sock = **conn;

    if (auto err = sock.send_text(phx_join_message(print_jobs_subscription(client.org_id()))))
        return fmt::format("Realtime 发送 join 失败: {}", *err);
    using Join = PhxJoinResult::Kind;
    auto joined = phx_await_join(sock, clock, env.timing.join, stop);
    switch (joined.kind) {
        case Join::Joined: break;
        case Join::Timeout: return "Realtime 订阅超时";
        case Join::ReadError: return fmt::format("Realtime 读取失败: {}", joined.error);
        case Join::Stopped: return "Realtime 连接关闭";
        case Join::Refused:
        case Join::Closed: return "Realtime 订阅被拒绝";
    }
    spdlog::log(!env.news || env.news->subscribed() ? spdlog::level::info : spdlog::level::debug,
                "Realtime 订阅成功");

    poll_once(jobs, client, mapping);

    // Ticks fall on t0 + k·period: a tick missed while a job printed is
    // still delivered, right after.
    auto next_heartbeat = clock.mono();
    auto next_ledger = next_heartbeat;
    // Silence counts the time the loop listens: from here, without the time
    // its own work takes (a poll, a heartbeat's writes, a job).
    PhxSilence silence{env.timing.silence, next_heartbeat};
    std::uint64_t counter = 2;
    DeviceMap current = mapping;

    auto heartbeat_tick = [&]() -> std::optional<std::string> {
        next_heartbeat += env.timing.heartbeat;
        ++counter;
        if (sock.send_text(phx_heartbeat(counter))) return "Realtime 心跳发送失败";
        if (counter % 3 == 0)
            (void)client.patch("plenwarths", hub_row_patch_query(hub_row_id),
                               json{{"last_heartbeat_at", now_iso(clock)}});
        if (counter % 2 == 0) refresh_devices_seen(client, hub_row_id, clock);
        return std::nullopt;
    };
    auto ledger_tick = [&] {
        next_ledger += env.timing.ledger;
        poll_once(jobs, client, current);
        const auto now = fingerprints(env.jobs);
        if (now == baseline) return;
        auto synced = env.resync ? env.resync() : std::nullopt;
        if (!synced) {
            spdlog::warn("台账变更重同步跳过：本通道同步上下文未就绪");
            return;
        }
        if (!*synced) {
            spdlog::warn("台账变更重同步失败，稍后重试: {}", synced->error());
            return;
        }
        current = std::move(**synced);
        baseline = now;
        spdlog::info("检测到打印机台账变更，已重新同步云端");
    };

    thread_local std::minstd_rand gen{std::random_device{}()};
    // Ends only through one of the returns below (the connection's end, a
    // failed heartbeat, the server's close of the channel, or a stop).
    for (;;) {
        if (stop.stop_requested()) return "Realtime 连接关闭";
        const int first = static_cast<int>(gen() % 3);
        for (int k = 0; k < 3; ++k) {
            const int source = (first + k) % 3;
            const auto now = clock.mono();
            if (source == 0) {
                if (now < next_heartbeat) continue;
                if (auto err = heartbeat_tick()) return *err;
                silence.last_heard += clock.mono() - now;
                break;
            }
            if (source == 1) {
                if (now < next_ledger) continue;
                ledger_tick();
                silence.last_heard += clock.mono() - now;
                break;
            }
            // A message: sleeps until one comes, the next tick or the
            // silence limit (a tick due already: takes only one that is there).
            const auto until = std::min({next_heartbeat, next_ledger, silence.deadline()});
            auto ev = phx_next(sock, clock, until, stop, kPrintJobsTopic);
            using Ev = PhxEvent::Kind;
            if (ev.kind == Ev::Quiet) {
                if (stop.stop_requested()) return "Realtime 连接关闭";
                if (silence.over(clock.mono()))
                    return fmt::format("Realtime 读取失败: {}s 内未收到任何数据",
                                       env.timing.silence.count());
                continue;
            }
            if (ev.kind == Ev::Closed || ev.kind == Ev::ChannelClosed) return "Realtime 连接关闭";
            if (ev.kind == Ev::ReadError) return fmt::format("Realtime 读取失败: {}", ev.error);
            if (ev.kind == Ev::Record) {
                std::string device_id;
                if (ev.record.is_object()) {
                    auto it = ev.record.find("device_id");
                    if (it != ev.record.end() && it->is_string())
                        device_id = it->get<std::string>();
                }
                if (mapped_name(current, device_id))
                    process_job(jobs, client.with_max_body(kDocumentRowsMaxBody), current,
                                ev.record);
            }
            silence.last_heard = clock.mono();
            break;
        }
    }
}

}  // namespace plenwarth::cloud
