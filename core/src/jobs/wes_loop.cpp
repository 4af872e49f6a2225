/*
 * Drives the periodic outbox work through caller-supplied callbacks: the loop waits, prepares
 * input and ticks, and a tick takes up older hand-backs and claims before it delivers events and,
 * when the switch is on, claims new work for the target of the same snapshot.
 */
#include "jobs/wes_loop.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "jobs/wes_claim.hpp"

namespace plenwarth::wes {

std::atomic<bool>& claim_disabled_logged() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::optional<IngestTarget> ingest_target(const cloud::CloudCfg& snapshot,
                                          std::string_view hub_row_id) {
    if (!snapshot.api_base) return std::nullopt;
    return IngestTarget{*snapshot.api_base, std::string(hub_row_id)};
}

void wes_tick(const cloud::SbClient& client, const cloud::DeviceMap& mapping,
              std::string_view hub_row_id, const cloud::CloudCfg& snapshot,
              const IngestOptions& opts) {
    const auto target = ingest_target(snapshot, hub_row_id);
    retry_pending_hand_backs();
    wes_settle_claim_intents(client);
    wes_flush_outbox(client, target, opts);
    if (wes_claim_enabled()) {
        wes_claim_once(client, mapping, hub_row_id, target, opts);
        return;
    }
    // The exchange returns the previous value, so the first tick to get here logs the line and
    // later ones find the flag already set.
    if (!claim_disabled_logged().exchange(true))
        spdlog::info(
            "WES 领取默认关闭（硬门未全绿）：本进程只补传 outbox 不领取；启用须设 "
            "PLENWARTH_WES_CLAIM_ENABLED=1 并先核 cloud WES 段硬门清单");
}

void run_wes_loop(const WesLoopOps& ops) {
    while (ops.wait()) {
        try {
            auto input = ops.prepare();
            // Continuing leads back to ops.wait(), so a slot that is not ready pauses a full
            // period instead of spinning.
            if (!input || input->mapping.empty()) continue;
            ops.tick(*input);
        } catch (const std::exception& e) {
            spdlog::error("WES 循环本轮异常（下轮继续）: {}", e.what());
        } catch (...) {
            spdlog::error("WES 循环本轮异常（下轮继续）: unknown");
        }
    }
}

}  // namespace plenwarth::wes
