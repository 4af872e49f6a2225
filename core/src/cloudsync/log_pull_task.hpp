#pragma once
// The station's remote log pull: the supervised "log_pull" task (30 s or the
// "hub.log_pull" wake-up between rounds) and one poll round over the
// station's cloud targets, over the functions of diag/log_pull.hpp.
#include <memory>
#include <stop_token>
#include <vector>

#include "diag/log_pull_round.hpp"
#include "upgrade/machine_channel.hpp"

namespace plenwarth {

class HubState;

namespace upgrade {
// The cloud targets of the station: copies of the configuration and the
// roster, each lock held only while copying.
std::vector<UpgradeTarget> upgrade_targets(const std::shared_ptr<HubState>& state);
}  // namespace upgrade

namespace log_pull {

// What a pull needs of the station: its clock, the log directory and the
// diagnostic service.
PullEnv pull_env(const std::shared_ptr<HubState>& state);

// One round: no target ends it at once (nothing else is read); otherwise
// the processing time-out comes from the live knobs and the fallback base
// from the configuration's cloud section.
void poll_log_pull_once(const std::shared_ptr<HubState>& state, std::stop_token stop);

// The task: waits 30 s or the wake-up, then one round; until `stop`.
void run_log_pull_poll_task(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace log_pull
}  // namespace plenwarth
