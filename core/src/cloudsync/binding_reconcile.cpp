/*
 * Compares the local roster with the cloud's and removes the bindings the cloud has dropped, but
 * only when two answers in one round agree. The first answer also refreshes names, the pairing
 * lifetime, the organisation peers and the notes on entries. Requests run between accesses to the
 * stores, on copies of the entries, so the roster epoch is compared before anything is deleted.
 * Refused credentials never delete an entry; they are counted across rounds and lead only to a
 * note. Removed bindings that the cloud reports as revoked are then acknowledged, and a successful
 * detach-ack wakes the other loops.
 */
#include "cloudsync/binding_reconcile.hpp"

#include <spdlog/spdlog.h>

#include "base/time.hpp"
#include "bindings/reconcile.hpp"
#include "cloudsync/supervised.hpp"
#include "config/api_base.hpp"
#include "logging/last_logged.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kMissingNote = "cloud_missing_pending_cleanup";

// Keeps the address and the proof together, so the second fetch of a round goes to the same
// service, as the same binding, as the first.
struct Credentials {
    std::string base;
    MachineAuth auth;
};

// Detach-ack with up to three attempts (2 s, then 5 s between them); an
// authentication refusal is not retried.
Status post_detach_ack_with_retry(const Clock& clock, const Credentials& c, const json& body,
                                  std::stop_token stop) {
    // Two pauses serve three attempts: attempts 0 and 1 wait 2 s and 5 s, and attempt 2 returns
    // before the array would be read past its end.
    const std::chrono::seconds pauses[] = {2s, 5s};
    for (int attempt = 0;; ++attempt) {
        auto r = post_device_action_with_body(c.base, c.auth, "detach-ack", body);
        if (r || r.error().starts_with("AUTH:") || attempt == 2) return r;
        // A stop during the pause gives back the last failure, so the caller logs it as an
        // ordinary failed acknowledgement.
        if (!sleep_for(clock, pauses[attempt], stop)) return r;
    }
}

}  // namespace

// Counts rounds in which every credential tried was refused; a good answer sets it back to 0. A
// round that failed in another way leaves it alone, so refused, timed out, refused gives 2, not 1.
std::atomic<std::uint32_t>& roster_auth_fail_rounds() {
    static std::atomic<std::uint32_t> rounds{0};
    return rounds;
}

// `stop` is seen only in the pauses between detach-ack attempts; fetches and deletions already
// under way run on.
void bindings_reconcile_round(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    const Clock& clock = *state->clock;
    // 1. Inputs.
    auto [hub_id, key] = state->config.read([](const HubConfig& c) {
        return std::pair{c.hub.hub_id, c.cloud.supabase_anon_key};
    });
    if (hub_id.empty()) return;
    auto first = state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    if (first.empty()) return;
    const auto epoch1 =
        state->bindings.read([](const BindingsStore& s) { return s.roster_epoch(); });
    const auto row_ids = known_row_ids(first);

    // 2. The first usable credentials that get an answer: active entries first.
    std::vector<const BindingEntry*> order;
    // The pointers lead into `first`, which must therefore stay unchanged while `order` is in use.
    for (const auto& e : first)
        if (e.state == BindingState::Active) order.push_back(&e);
    for (const auto& e : first)
        if (e.state != BindingState::Active) order.push_back(&e);
    // A binding whose service has no roster route fails the same way every
    // round: told when it starts, changes and ends, per binding.
    static RepeatedFailures fetching;
    std::optional<RosterSnapshot> answer;
    Credentials creds;
    // `auth_only` starts true and would stay so if no entry were usable; `tried` tells that case
    // from a real refusal by all.
    bool tried = false;
    bool auth_only = true;
    for (const auto* e : order) {
        if (!e->hub_row_id || !e->device_token_hash || e->api_base.empty()) continue;
        // A base that fails the maker's rule never gets the credentials.
        if (!validate_diag_api_base(e->api_base)) continue;
        tried = true;
        Credentials c{e->api_base, MachineAuth{key, *e->hub_row_id, *e->device_token_hash}};
        auto r = fetch_roster(c.base, c.auth, hub_id, row_ids);
        if (!r) {
            // One failure of another kind, such as a lost connection, makes the round
            // inconclusive: the refusals in it are then not counted.
            if (!r.error().starts_with("AUTH:")) auth_only = false;
            if (fetching.failed(e->key(), r.error(), state->clock->now()))
                spdlog::warn("对账拉取失败（条目 {}）: {}", e->key(), r.error());
            continue;
        }
        if (auto lasted = fetching.ended(e->key(), state->clock->now()))
            spdlog::info("对账拉取已恢复（条目 {}，此前失败持续 {} 秒）", e->key(), *lasted);
        answer = std::move(*r);
        creds = std::move(c);
        break;
    }

    // 3. No answer.
    if (!answer) {
        // Without a refusal from every entry tried, nothing can be concluded about the bindings,
        // so neither the counter nor the notes change.
        if (!tried || !auth_only) return;
        // fetch_add gives the value before the addition, so the first refused round has n = 1 and
        // only warns; from n = 2 on the notes are written.
        const auto n = roster_auth_fail_rounds().fetch_add(1) + 1;
        if (n == 1) {
            spdlog::warn(
                "对账鉴权皆被拒（第 {} "
                "轮）：暂不打待清理注记，等下一轮复核（令牌转交窗口内不误报）",
                n);
            return;
        }
        // Only entries that were active at the start of the round are marked. The note is a hint
        // on the entry and removes nothing.
        state->bindings.write([&](BindingsStore& s) {
            for (const auto& e : first)
                if (e.state == BindingState::Active)
                    (void)s.set_cloud_missing_note(e.key(), std::string(kMissingNote));
        });
        spdlog::warn(
            "对账鉴权累计 {} "
            "轮皆被拒（自上次成功以来）：已给本地条目打待清理注记，不删任何条目（§7.4）",
            n);
        return;
    }

    // 4. A good answer.
    roster_auth_fail_rounds().store(0);
    state->pair_pending_ttl_minutes.set(answer->pair_pending_ttl_minutes);
    // Each answer is published as a new constant object, so a reader still holding the previous
    // one does not see it change.
    state->roster_org_peers.set(std::make_shared<const json>(answer->org_peers));

    // 5. Name snapshots.
    state->bindings.write([&](BindingsStore& s) {
        // Rows are matched by hub_row_id and the first match decides. An update marked Leave does
        // not touch the stored name.
        for (const auto& e : first) {
            if (!e.hub_row_id) continue;
            for (const auto& row : answer->rows) {
                if (row.hub_row_id != *e.hub_row_id) continue;
                if (row.display_name.op != DisplayNameUpdate::Op::Leave)
                    (void)s.update_name_snapshots(*e.hub_row_id, std::nullopt, row.display_name);
                break;
            }
        }
    });

    // 6. Station name, from the legacy slot's row.
    const auto legacy_row =
        state->config.read([](const HubConfig& c) { return c.cloud.hub_row_id; });
    if (legacy_row) {
        for (const auto& row : answer->rows) {
            if (row.hub_row_id != *legacy_row) continue;
            if (row.display_name.op == DisplayNameUpdate::Op::Leave) break;
            // Stays empty unless the row sets a name, so an update that is neither Leave nor Set
            // clears the station's name.
            std::optional<std::string> name;
            if (row.display_name.op == DisplayNameUpdate::Op::Set) name = row.display_name.text;
            state->config.write([&](HubConfig& c) {
                // An unchanged name returns before save(), so a steady roster does not rewrite the
                // configuration every round.
                if (c.hub.display_name == name) return;
                c.hub.display_name = name;
                if (auto saved = c.save(); !saved)
                    spdlog::warn("对账同步站点名称落盘失败: {}", saved.error());
            });
            break;
        }
    }

    // 7. Notes of bindings that are alive again.
    state->bindings.write([&](BindingsStore& s) {
        // Works on the notes as they stood at the start of the round; note_clearable judges each
        // against the first answer.
        for (const auto& e : first) {
            if (!e.cloud_missing_note) continue;
            if (!note_clearable(e.hub_row_id, e.org_id, *answer)) continue;
            (void)s.set_cloud_missing_note(e.key(), std::nullopt);
            spdlog::info("对账清除待清理注记：条目 {} 的云端绑定仍存活（§7.4 注记自动收敛）",
                         e.key());
        }
    });

    // 8. First candidates.
    const auto c1 = deletion_candidates(first, *answer);
    // Most of the cost of a deletion lies below; a round without candidates ends after one fetch.
    if (c1.empty()) return;

    // 9. Second review.
    auto second_answer = fetch_roster(creds.base, creds.auth, hub_id, row_ids);
    // A single answer is not enough to delete on. If the second one fails, the candidates are
    // dropped and the next round starts afresh.
    if (!second_answer) {
        spdlog::warn("对账二次拉取失败，整轮不删（§7.4 守卫②）: {}", second_answer.error());
        return;
    }
    // Entries and epoch come from one read, so the epoch belongs to exactly these entries.
    auto [second, epoch2] = state->bindings.read([](const BindingsStore& s) {
        return std::pair{s.entries(), s.roster_epoch()};
    });
    const auto c2 = deletion_candidates(second, *second_answer);
    // Both checks are needed: the epoch shows a change to the local roster while the requests ran,
    // and the candidate sets show a change in what the cloud answered. Either one drops the whole
    // round, not just the entry concerned.
    if (epoch2 != epoch1 || !candidates_stable(c1, c2)) {
        spdlog::warn(
            "对账删除整轮放弃：二次复核不一致（roster_epoch "
            "或候选集在评估期变化），下周期重来（§7.4 "
            "守卫②）");
        return;
    }

    // 10. Deletion and acknowledgements.
    bool acked = false;
    for (const auto& id : c2) {
        // Points into the copy `second`, so the row id, digest and address are still at hand for
        // the acknowledgements after the entry has left the store.
        const BindingEntry* found = nullptr;
        for (const auto& e : second)
            if (e.key() == id) {
                found = &e;
                break;
            }
        if (found == nullptr) continue;
        auto removed = state->bindings.write([&](BindingsStore& s) { return s.remove(id); });
        // The local removal comes first; if it fails, no acknowledgement goes out for a binding
        // that could not be removed.
        if (!removed) {
            spdlog::warn("对账删除落盘失败（条目 {}）: {}", id, removed.error());
            continue;
        }
        if (*removed)
            spdlog::info("对账删除本地条目 {}（云端已无此绑定/已吊销，§7.4 三重守卫通过）", id);
        // Acknowledgements need the row id and digest as credentials, and only a row the second
        // answer calls "revoked" gets them. An entry deleted for another reason ends here.
        if (!found->hub_row_id || !found->device_token_hash ||
            second_answer->row_state(*found->hub_row_id) != "revoked")
            continue;
        const auto& row = *found->hub_row_id;
        // Tells the cloud whether this row is also the one held in the configuration's own slot.
        const bool legacy =
            state->config.read([&](const HubConfig& c) { return c.cloud.hub_row_id == row; });
        ChainCtx ctx = ChainCtx::fresh();
        ctx.org = found->org_id;
        ctx.hub = row;
        const json body{{"binding_removed", true},
                        {"executed_at", format_rfc3339(clock.now())},
                        {"legacy_row", legacy},
                        {"trace_id", new_trace_id()},
                        {"woken", json::array({"bindings", "pv", "vision"})}};
        // Acknowledgements go only to a base that passes the maker's rule.
        if (!validate_diag_api_base(found->api_base)) continue;
        const Credentials c{found->api_base, MachineAuth{key, row, *found->device_token_hash}};
        if (auto r = post_detach_ack_with_retry(clock, c, body, stop); r) {
            acked = true;
            chain_log("detach_ack", ctx, std::nullopt, "ok", "poll_reconcile_fallback",
                      "轮询对账补发 detach-ack（解绑广播未达/已丢失，墓碑条目删除同轮回执）");
        } else {
            chain_log("detach_ack", ctx, std::nullopt, "fail", "detach_ack_failed",
                      fmt::format(
                          "轮询对账补发 detach-ack 未成（继续 revoke-ack，云端呈现保持待确认）: {}",
                          r.error()));
        }
        // Sent whether or not detach-ack got through, and tried once; a failure is only logged,
        // since the local entry is already gone.
        if (auto r = post_device_action(c.base, c.auth, "revoke-ack"); !r) {
            spdlog::warn("墓碑 revoke-ack 失败（行 {}，墓碑保留期内云端仍可再对账）: {}", row,
                         r.error());
        }
    }

    // 11. Wake-ups after a successful detach-ack.
    if (acked) {
        // Runs once after the loop: with three deletions and one successful detach-ack, each of
        // these is still woken a single time.
        state->roster_wake.notify("名册同步轮被解绑确认唤醒（提前一轮）");
        state->dezizidado_handle->request_discovery_refresh();
        state->vision_sync_wake.notify();
    }
}

}  // namespace plenwarth::cloud
