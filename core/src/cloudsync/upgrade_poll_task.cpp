#include "cloudsync/upgrade_poll_task.hpp"

#include <spdlog/spdlog.h>

#include "cloudsync/log_pull_task.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::upgrade {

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
    state->upgrade_handle->update_current_stage(command_id, stage, std::nullopt);
    flush_all_receipts(state, stop);
}

}  // namespace plenwarth::upgrade
