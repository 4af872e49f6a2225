/*
 * Runs the self-check on request and serves its last saved report. The run works on a copy of the
 * configuration, moves to the blocking pool and persists its report; the state command just loads
 * what is stored under the same config_dir().
 */
#include "commands/selfcheck_commands.hpp"

#include <fmt/format.h>

#include <optional>

#include "config/paths.hpp"
#include "selfcheck/selfcheck.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {

std::vector<CommandSpec> selfcheck_commands(std::shared_ptr<HubState> state,
                                            std::shared_ptr<const RunOptions> options) {
    std::vector<CommandSpec> rows;
    rows.push_back(async_row(
        "cmd_run_selfcheck", {"state"}, {},
        [state, options](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            // Cloned so that the checks run after the read callback has ended and see one fixed
            // configuration.
            const HubConfig cfg = state->config.read([](const HubConfig& c) { return c.clone(); });
            std::optional<SelfCheckReport> report;
            auto ran = exec.run_blocking([&] {
                // `report` is filled by reference, so it may be read only after `ran` has been
                // checked.
                report = options ? run_and_persist(cfg, config_dir(), *options)
                                 : run_and_persist(cfg, config_dir());
            });
            if (!ran) return std::unexpected(ran.error());
            try {
                // A serialization exception is turned into an error text here, after the run
                // itself has finished.
                return to_json(*report);
            } catch (const std::exception& e) {
                return std::unexpected(fmt::format("自检结果序列化失败: {}", e.what()));
            }
        }));
    rows.push_back(
        sync_row("cmd_get_selfcheck_state", {}, {}, [](const nlohmann::json&) -> CommandResult {
            auto report = load_state(config_dir());
            if (!report) return nullptr;
            return to_json(*report);
        }));
    return rows;
}

}  // namespace plenwarth::commands
