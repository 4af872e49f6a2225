#include "cloudsync/binding_sync.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

namespace {

std::string anon_key(const std::shared_ptr<HubState>& state) {
    return state->config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
}

std::vector<BindingEntry> roster(const std::shared_ptr<HubState>& state) {
    return state->bindings.read([](const BindingsStore& s) { return s.entries(); });
}

// Minutes to a duration, bounded so that huge values cannot overflow.
std::chrono::nanoseconds minutes_bounded(std::int64_t minutes) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60'000'000'000LL;
    return std::chrono::minutes{std::min(minutes, kMax)};
}

}  // namespace

void bindings_expire_pending(const std::shared_ptr<HubState>& state) {
    const auto stored = state->pair_pending_ttl_minutes.get();
    const std::int64_t ttl = stored && *stored > 0 ? *stored : 10;
    const auto now = state->clock->now();
    state->bindings.write([&](BindingsStore& s) {
        for (const auto& key : s.expired_pending_keys(now, minutes_bounded(ttl))) {
            auto removed = s.remove(key);
            if (removed && *removed)
                spdlog::info("名册自清：pending 条目 {} 超 {} 分钟未转正，已删（§7.4）", key, ttl);
        }
    });
}

void bindings_retry_activation(const std::shared_ptr<HubState>& state, const ChainCtx& ctx) {
    const auto key = anon_key(state);
    for (const auto& e : roster(state)) {
        if (e.state != BindingState::Pending || !e.hub_row_id || !e.device_token_hash) continue;
        if (!validate_diag_api_base(e.api_base)) continue;
        const auto& row = *e.hub_row_id;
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
        auto stored = state->bindings.write([&](BindingsStore& s) -> Result<bool> {
            auto set = s.set_state(row, BindingState::Active);
            if (!set) return set;
            (void)s.touch_last_seen(row, state->clock->now());
            return set;
        });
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

void bindings_process_revoking(const std::shared_ptr<HubState>& state) {
    const auto key = anon_key(state);
    const auto snapshot = roster(state);
    for (const auto& e : snapshot) {
        if (e.state != BindingState::Revoking) continue;
        const auto rows = e.pending_revoke_row_ids;
        for (const auto& row : rows) {
            const BindingEntry* found = nullptr;
            for (const auto& f : snapshot)
                if (f.hub_row_id == row) {
                    found = &f;
                    break;
                }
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

}  // namespace plenwarth::cloud
