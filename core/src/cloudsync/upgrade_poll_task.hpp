#pragma once
// The station-state forms of the remote upgrade receipts (queue in the data
// directory, mirror the stage into the hand-over and flush every cloud target)
// and of the remote upgrade command poll.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

namespace plenwarth {

class HubState;

namespace upgrade {

// Sends the queued receipts to every current target in roster order.
void flush_all_receipts(const std::shared_ptr<HubState>& state, std::stop_token stop = {});

// Queues the receipt (for `hub_row_id`, or any target), sets the hand-over's
// stage of `command_id` and flushes every target. A failed queueing is
// logged and nothing else happens.
void enqueue_receipt(const std::shared_ptr<HubState>& state, const std::string& command_id,
                     const std::string& stage, nlohmann::json detail,
                     std::optional<std::string> hub_row_id, std::stop_token stop = {});

// One poll round: the targets, the round's hub manifest (from the hand-over's
// address), the local facts from the data directory and the configuration's
// station brand, then upgrade::run_poll_round(). No target ends it at once.
void poll_upgrade_once(const std::shared_ptr<HubState>& state, std::stop_token stop = {});

// The task: waits 30 s or the hand-over's poll request, then one round; until
// `stop`.
void run_upgrade_poll_task(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace upgrade
}  // namespace plenwarth
