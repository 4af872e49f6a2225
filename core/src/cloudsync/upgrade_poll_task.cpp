/*
 * Ties the receipt queue and the command poll to the station state. A poll round gathers targets,
 * manifest and local facts into a PollRound, and run_poll_round then works through the callbacks
 * set on it. A receipt goes into the queue file first, then into the hand-over's stage, and is
 * then flushed to the targets. Polling and receipts share the one queue file under config_dir().
 */
#include "cloudsync/upgrade_poll_task.hpp"

#include <spdlog/spdlog.h>

#include "cloudsync/log_pull_task.hpp"
#include "cloudsync/supervised.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/upgrade_handle.hpp"
#include "upgrade/upgrade_poll.hpp"

namespace plenwarth::upgrade {

// The target list is read afresh on each call. A stop request seen between two targets skips the
// remaining ones.
void flush_all_receipts(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    const auto path = receipt_queue_path(config_dir());
    for (const auto& target : upgrade_targets(state)) {
        if (stop.stop_requested()) return;
        flush_receipts_for(path, target, stop);
    }
}

void enqueue_receipt(const std::shared_ptr<HubState>& state, const std::string& command_id,
                     const std::string& stage, nlohmann::json detail,
                     std::optional<std::string> hub_row_id, std::stop_token stop) {
    if (auto queued = enqueue_receipt_to(receipt_queue_path(config_dir()), command_id, stage,
                                         std::move(detail), std::move(hub_row_id));
        !queued) {
        spdlog::error("远程升级回执入队失败（回执可能丢失）: {}", queued.error());
        return;
    }
    // Reached only once the receipt is queued, so the mirrored stage never runs ahead of the queue
    // file.
    state->upgrade_handle->update_current_stage(command_id, stage, std::nullopt);
    flush_all_receipts(state, stop);
}

void poll_upgrade_once(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    PollRound round;
    round.targets = upgrade_targets(state);
    // Checked before the manifest fetch, so a station without targets makes no manifest request.
    if (round.targets.empty()) return;
    round.handle = state->upgrade_handle.get();
    round.manifest = fetch_manifest(round.handle->manifest_endpoint(), stop);
    auto brand = state->config.read([](const HubConfig& c) { return c.hub.brand; });
    round.facts = read_local_facts(config_dir(), std::move(brand), state->clock->now());
    round.queue_path = receipt_queue_path(config_dir());
    // The callbacks hold `state`, `stop` and `round` by reference, so they are valid only while
    // this call runs. A receipt raised during the round takes the same queue, stage and flush path
    // as one from outside.
    round.enqueue = [&](const std::string& id, const std::string& stage, nlohmann::json detail,
                        std::optional<std::string> row) {
        enqueue_receipt(state, id, stage, std::move(detail), std::move(row), stop);
    };
    round.flush_target = [&](const UpgradeTarget& t) {
        flush_receipts_for(round.queue_path, t, stop);
    };
    round.flush_all = [&] { flush_all_receipts(state, stop); };
    round.fetch = [&](const UpgradeTarget& t) { return fetch_commands(t, stop); };
    run_poll_round(round);
}

void run_upgrade_poll_task(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    using namespace std::chrono_literals;
    cloud::run_periodic(
        *state->clock, 30s, &state->upgrade_handle->poll_wake,
        "远程升级领取轮被 hub.upgrade 信号唤醒（提前一轮）",
        [&](std::stop_token s) { poll_upgrade_once(state, s); }, stop);
}

}  // namespace plenwarth::upgrade
