/*
 * Carries out one maintenance round over the station's cloud bindings. bindings_sync_round calls
 * the steps in a fixed order, and each step that needs the roster works from its own copy, so a
 * later step sees what an earlier one stored. Network calls run between store accesses, and
 * results go back in short writes to the shared state. A failed request is logged and its entry
 * skipped, which leaves the others unaffected. The last step compares the roster with the running
 * channels and starts or stops threads to match.
 */
#include "cloudsync/binding_sync.hpp"

#include <spdlog/spdlog.h>

#include <limits>
#include <thread>
#include <unordered_map>

#include "base/build_info.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloudsync/binding_channel.hpp"
#include "cloudsync/binding_claim.hpp"
#include "cloudsync/binding_reconcile.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/ledger_station.hpp"
#include "config/api_base.hpp"
#include "config/pairing.hpp"
#include "ledger/inventory.hpp"
#include "logging/hostinfo.hpp"
#include "logging/last_logged.hpp"
#include "state/binding_activation.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

namespace {

std::string anon_key(const std::shared_ptr<HubState>& state) {
    return state->config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
}

// Returns a copy, so callers can loop over it and make slow requests without staying inside
// bindings.read. Writes made meanwhile don't show up in that copy.
std::vector<BindingEntry> roster(const std::shared_ptr<HubState>& state) {
    return state->bindings.read([](const BindingsStore& s) { return s.entries(); });
}

// Minutes to a duration, bounded so that huge values cannot overflow.
std::chrono::nanoseconds minutes_bounded(std::int64_t minutes) {
    // A minute is 60,000,000,000 ns, so the largest count that fits in 64-bit nanoseconds is
    // 153,722,867 minutes, about 292 years. Only the upper end is bounded; the caller passes a
    // positive count.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60'000'000'000LL;
    return std::chrono::minutes{std::min(minutes, kMax)};
}

}  // namespace

void bindings_expire_pending(const std::shared_ptr<HubState>& state) {
    const auto stored = state->pair_pending_ttl_minutes.get();
    // A missing, zero or negative setting falls back to 10 minutes, so a stored 0 does not expire
    // every pending entry at once.
    const std::int64_t ttl = stored && *stored > 0 ? *stored : 10;
    const auto now = state->clock->now();
    // Finding the expired keys and removing them happen in one write, so both steps act on the
    // same state of the store.
    state->bindings.write([&](BindingsStore& s) {
        for (const auto& key : s.expired_pending_keys(now, minutes_bounded(ttl))) {
            auto removed = s.remove(key);
            // remove can fail or report that nothing was removed; only an actual removal is
            // logged.
            if (removed && *removed)
                spdlog::info("名册自清：pending 条目 {} 超 {} 分钟未转正，已删（§7.4）", key, ttl);
        }
    });
}

// Works in two stages per entry: the cloud is asked first, then activate_binding stores the change
// locally. A failure in either stage moves on to the next entry, so one unreachable base does not
// hold up the rest.
void bindings_retry_activation(const std::shared_ptr<HubState>& state, const ChainCtx& ctx) {
    const auto key = anon_key(state);
    for (const auto& e : roster(state)) {
        // The row id and the device token hash together form the credentials of the request, so an
        // entry lacking either cannot be retried here.
        if (e.state != BindingState::Pending || !e.hub_row_id || !e.device_token_hash) continue;
        if (!validate_diag_api_base(e.api_base)) continue;
        const auto& row = *e.hub_row_id;
        // Each entry gets its own copy of the round's context with its organization and row filled
        // in, so log lines of different entries don't mix these values.
        ChainCtx line = ctx.with_org(e.org_id);
        line.hub = row;
        auto r =
            post_device_action(e.api_base, MachineAuth{key, row, *e.device_token_hash}, "activate");
        if (!r) {
            chain_log("activate", line, std::nullopt, "fail", "activate_failed",
                      fmt::format("同步轮第②步 activate 重试未成（下轮再试）: {}", r.error()));
            continue;
        }
        // Only a stored state change earns the success line.
        auto stored = activate_binding(state, row);
        if (!stored) {
            spdlog::error("名册转正重试：hub_row_id={} 云端已 activate，本地落盘失败: {}", row,
                          stored.error());
            continue;
        }
        spdlog::info("名册转正重试成功：hub_row_id={} 已 active（§5）", row);
        chain_log("activate", line, std::nullopt, "ok", std::nullopt,
                  "同步轮第②步 activate 重试转正成功");
    }
}

// Each outstanding row is unbound with the credentials of the roster entry that holds that row,
// which need not be the revoking entry itself. Rows are ticked off one at a time, so a failure on
// one row does not undo those already reported.
void bindings_process_revoking(const std::shared_ptr<HubState>& state) {
    const auto key = anon_key(state);
    const auto snapshot = roster(state);
    for (const auto& e : snapshot) {
        if (e.state != BindingState::Revoking) continue;
        const auto rows = e.pending_revoke_row_ids;
        for (const auto& row : rows) {
            // Points into the const snapshot, which outlives the loop. An entry removed from the
            // store earlier in this round can therefore still supply credentials for a later row.
            const BindingEntry* found = nullptr;
            for (const auto& f : snapshot)
                if (f.hub_row_id == row) {
                    found = &f;
                    break;
                }
            // Without a matching entry there is nothing to authenticate with, so the row stays on
            // the pending list.
            if (found == nullptr) {
                spdlog::warn(
                    "revoking 补报：行 {} "
                    "无本地条目/凭证可自证，保留待网站侧解绑＋墓碑对账收敛（§7.5）",
                    row);
                continue;
            }
            if (!found->device_token_hash) {
                spdlog::warn(
                    "revoking 补报：行 {} 缺设备凭证，保留待网站侧解绑＋墓碑对账收敛（§7.5）", row);
                continue;
            }
            // The machine-API rule holds here too: no credentials to a base outside it.
            if (!validate_diag_api_base(found->api_base)) {
                spdlog::warn("revoking 补报吊销失败（行 {}，保留下轮重试）: {}", row,
                             "api_base 不可用");
                continue;
            }
            auto r = post_device_action(found->api_base,
                                        MachineAuth{key, row, *found->device_token_hash}, "unbind");
            if (!r) {
                spdlog::warn("revoking 补报吊销失败（行 {}，保留下轮重试）: {}", row, r.error());
                continue;
            }
            // Dropping the row and removing an emptied entry share one write. With rows r1 and r2
            // pending, success on r1 only shortens the list; success on r2 then empties it and the
            // entry goes too.
            state->bindings.write([&](BindingsStore& s) {
                auto popped = s.pop_pending_revoke_row_id(e.key(), row);
                if (!popped) {
                    spdlog::warn("revoking 补报落盘失败（行 {}）: {}", row, popped.error());
                } else if (*popped && **popped) {
                    (void)s.remove(e.key());
                    spdlog::info("revoking 补报完成：条目 {} 待吊销行已全清，条目已删（§7.4）",
                                 e.key());
                } else {
                    spdlog::info("revoking 补报：行 {} 已吊销", row);
                }
            });
        }
    }
}

// Rotation and reporting are separate stages: the code can rotate and be saved even when no base
// is available to report to. Both stages use the same `now`, so due time and grace period are
// judged at one instant.
void pairing_rotation_and_enroll_round(const std::shared_ptr<HubState>& state) {
    const auto now = state->clock->now();
    std::optional<std::string> replaced;
    state->config.write([&](HubConfig& c) {
        if (!pairing_code_rotation_due(c.hub, now)) return;
        // Copied before rotate_pairing_code changes c.hub, because a failed save has to put the
        // old values back.
        const auto kept = c.hub;
        auto old = rotate_pairing_code(c.hub, now);
        if (!old) return;
        if (auto saved = c.save(); !saved) {
            // All four pairing fields are restored together. Otherwise memory would hold a code
            // that the file on disk lacks, and a restart would bring the old one back.
            c.hub.pairing_code = kept.pairing_code;
            c.hub.pairing_code_prev = kept.pairing_code_prev;
            c.hub.pairing_code_prev_expires_at = kept.pairing_code_prev_expires_at;
            c.hub.pairing_code_rotated_at = kept.pairing_code_rotated_at;
            spdlog::error("配对码定期轮换落盘失败，内存码值已 revert 与磁盘一致，本轮不轮换: {}",
                          saved.error());
            return;
        }
        // Set only after the save succeeded, so a rotation that was rolled back is never reported
        // as one.
        replaced = std::move(old);
        spdlog::info(
            "配对码定期轮换完成：旧码进入 24h 双码宽限，随本轮 enroll 上报云端（REQ-20261112-28）");
    });
    const auto base = pairing_api_base(state);
    if (!base) {
        spdlog::debug("enroll 跳过：无可用 api_base（从未绑定、无品牌上下文）");
        return;
    }
    struct Inputs {
        std::string hub_id, code, key;
        std::optional<std::string> prev;
    };
    // Read after the rotation, so `code` is already the new one. The previous code is taken along
    // only while its expiry lies ahead; at the exact expiry instant it is left out.
    const auto in = state->config.read([&](const HubConfig& c) {
        Inputs i{c.hub.hub_id, c.hub.pairing_code, c.cloud.supabase_anon_key, std::nullopt};
        if (c.hub.pairing_code_prev && !c.hub.pairing_code_prev->empty() &&
            c.hub.pairing_code_prev_expires_at && now < *c.hub.pairing_code_prev_expires_at)
            i.prev = c.hub.pairing_code_prev;
        return i;
    });
    if (in.hub_id.empty() || in.code.empty()) {
        spdlog::debug("enroll 跳过：hub_local_id 或配对码未就绪");
        return;
    }
    // The code replaced in this round takes precedence; in later rounds the stored previous code
    // is used until it expires. A report that failed is thus made good by the next round within
    // the grace period.
    const auto prev = replaced ? replaced : in.prev;
    // `rotated` is true whenever a previous code is sent, so it stays true through the grace
    // period and not only in the round that rotated.
    nlohmann::json body{{"hub_local_id", in.hub_id},
                        {"pairing_code", in.code},
                        {"name", hostname()},
                        {"platform", platform_str()},
                        {"hub_version", std::string(build_version())},
                        {"os_version", os_version_string()},
                        {"rotated", prev.has_value()}};
    if (prev) body["prev_pairing_code"] = *prev;
    // An unreachable service fails the same way every round: told when it
    // starts, changes and ends.
    static RepeatedFailure failing;
    if (auto r = post_machine_json(*base, "api/plenwarths/enroll", in.key, body); !r) {
        if (failing.failed(r.error(), now))
            spdlog::warn("enroll 领册上报失败（只记日志，下轮重试）: {}", r.error());
    } else if (auto lasted = failing.ended(now)) {
        spdlog::info("enroll 领册上报已恢复（此前失败持续 {} 秒）", *lasted);
    }
}

// Syncs the bindings one after another and collects a stamp per success, so a slow binding delays
// those behind it but a failing one does not stop them.
void bindings_ledger_sync(const std::shared_ptr<HubState>& state, SbClientCache* clients) {
    const auto cfg = state->config.read([](const HubConfig& c) { return c; });
    // Each binding is stamped when its sync succeeds; one roster write at the
    // end carries every stamp of the round.
    std::vector<SeenStamp> seen;
    // Each binding's failure is told when it starts, changes and ends; the
    // rounds between go to debug.
    static RepeatedFailures failing;
    for (const auto& e : roster(state)) {
        if (!binding_cloud_ready(e)) continue;
        auto ctx = BindingSyncContext::from_entry(cfg, e);
        if (!ctx) continue;
        const auto coords = ctx->to_cloud_cfg(cfg, hostname());
        // Both branches make the same sync and differ only in where the client comes from. A
        // failure to get a client is returned as a sync error and so takes the same logging path.
        auto sync = [&]() -> std::expected<Inventory, std::string> {
            if (clients == nullptr) return sync_inventory(ledger_station(state), coords, true);
            auto client =
                clients->get(coords.supabase_url, coords.anon_key, coords.organization_id);
            if (!client) return std::unexpected(client.error());
            return sync_inventory(ledger_station(state), *client, coords, true);
        };
        auto r = sync();
        // Read after the sync, so the stamp and the failure duration count from the end of the
        // request, not its start.
        const auto now = state->clock->now();
        if (!r) {
            // Failures are tracked by binding key, so a new error on one binding is still a
            // warning while another keeps repeating its own at debug level.
            spdlog::log(failing.failed(ctx->binding_key, r.error(), now) ? spdlog::level::warn
                                                                         : spdlog::level::debug,
                        "名册台账同步失败（条目 {}，失败隔离不影响其他条目）: {}", ctx->hub_row_id,
                        r.error());
            continue;
        }
        if (auto lasted = failing.ended(ctx->binding_key, now))
            spdlog::info("名册台账同步已恢复（条目 {}，此前失败持续 {} 秒）", ctx->hub_row_id,
                         *lasted);
        seen.push_back({ctx->binding_key, now});
    }
    // With no success there is nothing to stamp, and the store is not written at all.
    if (seen.empty()) return;
    state->bindings.write([&](BindingsStore& s) { (void)s.touch_last_seen(seen); });
}

// Builds the wanted set of key and row first, then drops channels that don't fit it, then starts
// those that are absent. Dropping must come first, since a replaced channel uses the same key as
// its successor.
void bindings_reconcile_channels(const std::shared_ptr<HubState>& state,
                                 const ChannelSpawner& spawn) {
    const auto cfg = state->config.read([](const HubConfig& c) { return c; });
    std::unordered_map<std::string, std::string> wanted;
    for (const auto& e : roster(state)) {
        if (!binding_cloud_ready(e)) continue;
        // All conditions must hold for an entry to count as the legacy slot's: cloud enabled, same
        // organization and same row. If the legacy slot is disabled, the same entry gets a channel
        // here.
        const bool legacy = !cfg.cloud.organization_id.empty() && cfg.cloud.enabled &&
                            e.org_id == cfg.cloud.organization_id && e.hub_row_id &&
                            cfg.cloud.hub_row_id && *e.hub_row_id == *cfg.cloud.hub_row_id;
        if (legacy) continue;
        wanted[e.key()] = e.hub_row_id.value_or("");
    }
    state->binding_channels.with([&](auto& channels) {
        for (auto it = channels.begin(); it != channels.end();) {
            auto w = wanted.find(it->first);
            // A channel stays only if its key is wanted, its row is unchanged and its thread has
            // not finished. If key k moves from row r1 to r2, the r1 channel is aborted and erased
            // here, and the loop below starts one for r2 in the same call.
            const bool keep =
                w != wanted.end() && w->second == it->second.second && !it->second.first.finished();
            if (keep) {
                ++it;
                continue;
            }
            it->second.first.abort();
            // erase returns the next valid iterator; advancing the erased one would be undefined
            // behaviour.
            it = channels.erase(it);
        }
        for (const auto& [key, row] : wanted) {
            if (channels.contains(key)) continue;
            ChannelTask task;
            // The spawner gets the task by reference and the task is moved into the map right
            // afterwards, so a spawner must copy what it needs, such as the token and the flag,
            // before it returns.
            spawn(state, key, task);
            spdlog::info("名册通道拉起：条目 {}（行 {}）", key, row);
            channels.emplace(key, std::pair{std::move(task), row});
        }
    });
}

void spawn_binding_channel(const std::shared_ptr<HubState>& state, const std::string& key,
                           const ChannelTask& task) {
    // Everything is captured by value, because the detached thread outlives this call and its
    // reference arguments. The shared pointer keeps the state alive while the channel runs.
    std::thread([state, key, token = task.token(), done = task.done_flag()] {
        // An exception leaving a thread's function would end the whole process, so both handlers
        // turn it into a log line.
        try {
            run_binding_channel(state, key, token);
        } catch (const std::exception& e) {
            spdlog::error("名册通道异常退出（条目 {}）: {}", key, e.what());
        } catch (...) {
            spdlog::error("名册通道异常退出（条目 {}）", key);
        }
        // Reached after a normal return and after a caught exception alike. The raised flag lets
        // the next channel reconcile replace the ended channel.
        done->store(true);
    }).detach();
}

// The order matters: expired pending entries go before activation is retried, and the channels
// come last so that they follow the roster as the earlier steps left it. Only the reconcile step
// receives `stop`; the other steps run to their end.
void bindings_sync_round(const std::shared_ptr<HubState>& state, const ChannelSpawner& spawn,
                         std::stop_token stop, SbClientCache* clients) {
    const ChainCtx ctx = ChainCtx::fresh();
    const ChainTimer timer = ChainTimer::start();
    pairing_rotation_and_enroll_round(state);
    bindings_claim_round(state);
    bindings_expire_pending(state);
    bindings_retry_activation(state, ctx);
    bindings_process_revoking(state);
    bindings_reconcile_round(state, stop);
    bindings_ledger_sync(state, clients);
    bindings_reconcile_channels(state, spawn);
    // Marks the end of the round with its duration. The result is "ok" whatever the single steps
    // met, since they log their own failures.
    chain_log(
        "bindings_sync", ctx, timer.elapsed_ms(), "ok", std::nullopt,
        "名册同步轮完成（轮换/认领→pending 清理→activate 重试→吊销补报→对账→台账同步→通道对账）");
}

}  // namespace plenwarth::cloud
