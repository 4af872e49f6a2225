#include "commands/dim_commands.hpp"

#include <string>
#include <utility>

#include "dimensioning/calibration_state.hpp"
#include "localapi/dim_actions.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {
namespace {

// Camera A's calibration judged on a copy; the lock is held for the copy only.
bool calibration_blocked(const HubState& state) {
    const auto section = state.config.read([](const HubConfig& c) { return c.dimensioning; });
    return dimensioning::calibration_state(section, state.clock->now()) ==
           dimensioning::CalibrationState::Invalid;
}

CommandResult routed(CommandExecutor& exec, const std::shared_ptr<HubState>& state,
                     const char* action, nlohmann::json params) {
    Result<nlohmann::json> out = fail("量方动作失败");
    auto ran =
        exec.run_blocking([&] { out = ui_dimensioning_call(state, action, std::move(params)); });
    if (!ran) return std::unexpected(ran.error());
    if (!out) return std::unexpected(out.error());
    return nlohmann::ordered_json(std::move(*out));
}

nlohmann::json params_of(const nlohmann::json& args) {
    auto it = args.find("params");
    return it == args.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::vector<CommandSpec> dim_commands(std::shared_ptr<HubState> state) {
    const std::vector<ArgSpec> params{{"params", ArgType::Json}};
    struct Row {
        const char* name;
        const char* action;
        bool measures;
        bool flush_first;
    };
    static constexpr Row kRows[] = {
        {"cmd_dimensioning_measure", "dimensioning.measure", true, false},
        {"cmd_dimensioning_measure_live", "dimensioning.measure_live", true, true},
        {"cmd_dimensioning_calibrate", "dimensioning.calibrate", false, false},
        {"cmd_dimensioning_calibrate_live", "dimensioning.calibrate_live", false, false},
        {"cmd_dimensioning_calibrate_dual", "dimensioning.calibrate_dual", false, false},
    };
    std::vector<CommandSpec> rows;
    for (const Row& row : kRows)
        rows.push_back(async_row(
            row.name, {"state"}, params,
            [state, row](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                if (row.measures && calibration_blocked(*state))
                    return std::unexpected(std::string(kCalibrationBlocked));
                if (row.flush_first) spawn_background_flush(state);
                return routed(exec, state, row.action, params_of(args));
            }));
    // The page's arguments are not looked at: the pass takes none.
    rows.push_back(async_row(
        "cmd_dimensioning_flush_queue", {"state"}, {},
        [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            return routed(exec, state, "dimensioning.flush_queue", nlohmann::json::object());
        }));
    return rows;
}

}  // namespace plenwarth::commands
