/*
 * Decides whether the recorded version differs from the running one, and carries out the refresh
 * that follows: wake the roster round, run the self-check on a copy of the configuration, then
 * store the version.
 */
#include "shell/post_upgrade.hpp"

#include <spdlog/spdlog.h>

#include "config/paths.hpp"
#include "selfcheck/selfcheck.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::shell {

bool refresh_due(const std::optional<std::string>& last_run_version, std::string_view running) {
    return !last_run_version || *last_run_version != running;
}

void post_upgrade_refresh(const std::shared_ptr<HubState>& state, std::string_view running,
                          const RunOptions& options) {
    const HubConfig cfg = state->config.read([](const HubConfig& c) { return c.clone(); });
    spdlog::info("Hub 版本变更（上次 {} → 当前 {}）：强制重同步名册并重跑自检",
                 cfg.hub.last_run_version.value_or("未记录"), running);
    state->roster_wake.notify("名册同步轮被版本变更唤醒（提前一轮）");
    (void)run_and_persist(cfg, config_dir(), options);
    // Stored last, so a process that ends during the self-check keeps the old version on record
    // and the refresh is due again.
    state->config.write([&](HubConfig& c) {
        c.hub.last_run_version = std::string(running);
        if (auto saved = c.save(); !saved)
            spdlog::warn("回写 last_run_version 失败（下次启动将再刷新一次）: {}", saved.error());
    });
}

}  // namespace plenwarth::shell
