/*
 * Turns the cloud's claim deliveries for this station into local bindings that start pending and
 * end active. A round sends the station id and pairing code, parses the reply into deliveries and
 * takes each on its own, so a failure skips only that delivery. The order is fixed: store the
 * entry as pending, post "activate", then mark it active locally. A round that stops between these
 * steps leaves a pending entry, which is picked up when the same binding is delivered again.
 */
#include "cloudsync/binding_claim.hpp"

#include <spdlog/spdlog.h>

#include "base/crypto.hpp"
#include "bindings/reconcile.hpp"
#include "cloud/cloud_cfg.hpp"
#include "config/pairing.hpp"
#include "localapi/origin.hpp"
#include "logging/last_logged.hpp"
#include "state/binding_activation.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

void bindings_claim_round(const std::shared_ptr<HubState>& state) {
    struct Inputs {
        std::string hub_id, code, key, salt;
    };
    // Copies the values out, so the requests below work on them outside the config read.
    const auto in = state->config.read([](const HubConfig& c) {
        return Inputs{c.hub.hub_id, c.hub.pairing_code, c.cloud.supabase_anon_key,
                      c.hub.token_salt};
    });
    if (in.hub_id.empty() || in.code.empty()) {
        spdlog::debug("claim 跳过：hub_local_id 或配对码未就绪");
        return;
    }
    const auto cfg = state->config.read([](const HubConfig& c) { return c; });
    const auto entries = state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    const auto base = pairing_api_base(cfg, entries);
    if (!base) {
        spdlog::debug("claim 跳过：无可用 api_base（从未绑定、无品牌上下文）");
        return;
    }
    auto answer = post_machine_json(*base, "api/plenwarths/claim", in.key,
                                    json{{"hub_local_id", in.hub_id}, {"pairing_code", in.code}});
    // A failed request and an unreadable reply end in the same Result, so the one branch below
    // handles both.
    Result<std::vector<ClaimDelivery>> deliveries =
        answer ? parse_claim_response(*answer)
               : Result<std::vector<ClaimDelivery>>(std::unexpected(answer.error()));
    // Told when the failure starts, changes and ends, not every round.
    static RepeatedFailure failing;
    if (!deliveries) {
        if (failing.failed(deliveries.error(), state->clock->now()))
            spdlog::warn("claim 认领拉取失败（只记日志，下轮重试）: {}", deliveries.error());
        return;
    }
    // Stands before the check for an empty list, so a recovery is told even when nobody has
    // claimed the station.
    if (auto lasted = failing.ended(state->clock->now()))
        spdlog::info("claim 认领拉取已恢复（此前失败持续 {} 秒）", *lasted);
    if (deliveries->empty()) return;
    const auto origin = origin_of_api_base(*base);
    const auto brand = brand_for_origin(origin).value_or("");

    for (const auto& d : *deliveries) {
        // The digest serves twice: it is stored in the entry and sent as the proof in `auth`. The
        // token itself goes no further than this line.
        const auto proof = sha256_hex(d.device_token);
        const MachineAuth auth{in.key, d.binding_id, proof};
        // Hands back a copy of the entry, so it stays usable after the read ends; changes go back
        // through upsert.
        auto existing = state->bindings.read([&](const BindingsStore& s) {
            std::optional<BindingEntry> found;
            for (const auto& e : s.entries())
                if (e.hub_row_id == d.binding_id) {
                    found = e;
                    break;
                }
            return found;
        });
        // A repeated delivery of an active binding changes nothing, not even its stored digest.
        if (existing && existing->state == BindingState::Active) continue;
        // An earlier round stored this entry but did not finish activating it. The delivery may
        // carry another token, so the stored digest is replaced first and then matches the one
        // `auth` sends with "activate".
        if (existing && existing->state == BindingState::Pending) {
            auto refreshed = *existing;
            refreshed.device_token_hash = proof;
            auto up = state->bindings.write([&](BindingsStore& s) { return s.upsert(refreshed); });
            if (!up) {
                spdlog::warn("claim 刷新 pending 条目凭证失败（binding {}）: {}", d.binding_id,
                             up.error());
                continue;
            }
            if (auto r = post_device_action(*base, auth, "activate"); !r) {
                spdlog::warn("claim activate 重试未成（保持 pending 下轮再试）: {}", r.error());
                continue;
            }
            // The local state follows only after the cloud has accepted "activate", so a refused
            // binding does not become active here.
            if (auto stored = activate_binding(state, d.binding_id); !stored) {
                spdlog::error(
                    "claim 转正（凭证刷新后重试）：hub_row_id={} 云端已 activate，本地落盘失败: {}",
                    d.binding_id, stored.error());
                continue;
            }
            spdlog::info("claim 转正（凭证刷新后重试）：hub_row_id={} 已 active", d.binding_id);
            continue;
        }
        // Reached when the roster has no entry for the binding, or one that is neither active nor
        // pending.
        auto entry =
            BindingEntry::new_pending(origin, brand, d.organization_id, d.org_name.value_or(""),
                                      d.binding_id, BindingKind::Web, *state->clock);
        // Only the salted hash of the fresh local token is kept; its plain text is dropped here.
        entry.local_token_hash = hash_token(in.salt, generate_token());
        entry.device_token_hash = proof;
        entry.api_base = *base;
        entry.warehouse_name = d.warehouse_name;
        // Stored before "activate" is posted: if storing fails, the cloud is not told that this
        // station took the binding.
        auto up = state->bindings.write([&](BindingsStore& s) { return s.upsert(entry); });
        if (!up) {
            spdlog::warn("claim 落册失败（binding {}，逐条隔离不影响其他交付）: {}", d.binding_id,
                         up.error());
            continue;
        }
        spdlog::info("claim 落册：hub_row_id={}（state=pending，待 activate 转正）", d.binding_id);
        // On failure the entry stays pending, and a later delivery of it goes through the pending
        // branch above.
        if (auto r = post_device_action(*base, auth, "activate"); !r) {
            spdlog::warn("claim activate 未成（保持 pending 待重试）: {}", r.error());
            continue;
        }
        if (auto stored = activate_binding(state, d.binding_id); !stored) {
            spdlog::error("claim 转正：hub_row_id={} 云端已 activate，本地落盘失败: {}",
                          d.binding_id, stored.error());
            continue;
        }
        spdlog::info("claim 转正：hub_row_id={} 已 active", d.binding_id);
    }
}

}  // namespace plenwarth::cloud
