/*
 * Ties the log pull to the station: the periodic task runs one round per turn, and each round
 * reads the current targets, time-out and fallback base before passing them to poll_targets, so
 * changed settings apply from the next round.
 */
#include "cloudsync/log_pull_task.hpp"

#include "cloudsync/supervised.hpp"
#include "config/live_debug.hpp"
#include "logging/logging.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace upgrade {

std::vector<UpgradeTarget> upgrade_targets(const std::shared_ptr<HubState>& state) {
    const auto cfg = state->config.read([](const HubConfig& c) { return c; });
    // The two copies are taken one after the other, so a change in between can pair an older
    // configuration with a newer roster.
    const auto roster = state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    return upgrade_targets(cfg, roster);
}

}  // namespace upgrade

namespace log_pull {

PullEnv pull_env(const std::shared_ptr<HubState>& state) {
    PullEnv env;
    env.clock = state->clock;
    env.log_dir = log_dir();
    // A weak reference, so a PullEnv does not keep the station alive; an event arriving after the
    // state is gone is dropped.
    env.record = [weak = std::weak_ptr<HubState>(state)](DiagEventInput in) {
        if (auto s = weak.lock()) diag_report::record_from_state(s, std::move(in));
    };
    return env;
}

void poll_log_pull_once(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    const auto targets = upgrade::upgrade_targets(state);
    if (targets.empty()) return;
    const std::chrono::seconds timeout{live_debug_params().log_pull_process_timeout_secs};
    const auto fallback = state->config.read([](const HubConfig& c) { return c.cloud.api_base; });
    poll_targets(pull_env(state), targets, fallback, timeout, stop);
}

void run_log_pull_poll_task(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    cloud::run_periodic(
        *state->clock, kPollPeriod, &state->log_pull_handle->wake,
        "Hub 日志拉取领取轮被 hub.log_pull 信号唤醒（提前一轮）",
        [&](std::stop_token s) { poll_log_pull_once(state, s); }, stop);
}

}  // namespace log_pull
}  // namespace plenwarth
