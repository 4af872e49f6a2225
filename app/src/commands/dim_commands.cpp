/*
 * Builds the rows of the measuring, calibrating, history and output commands, with the bodies
 * behind them. The handlers move the slow part of their work to the executor's blocking pool,
 * through routed() for local API actions and through blocking() for bodies written here. Bodies
 * that read the configuration work on a copy, so the lock is free while they run; set_dispatch()
 * differs and edits under the write lock. Failures travel back as the error text of the
 * CommandResult.
 */
#include "commands/dim_commands.hpp"

#include <string>
#include <utility>

#include "base/json_access.hpp"
#include "config/dim_dispatch_patch.hpp"
#include "config/paths.hpp"
#include "dimensioning/desk_commands.hpp"
#include "localapi/dim_actions.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::commands {
namespace {

// Camera A's calibration judged on a copy; the lock is held for the copy only.
bool calibration_blocked(const HubState& state) {
    const auto section = state.config.read([](const HubConfig& c) { return c.dimensioning; });
    return dim_commands::calibration_blocks_measuring(section, state.clock->now());
}

// Runs a local API action on the blocking pool. The job writes to locals by reference, which
// relies on run_blocking() returning only when the job has ended. Two failures are kept apart: ran
// reports a job that did not complete, out the refusal of the action itself.
CommandResult routed(CommandExecutor& exec, const std::shared_ptr<HubState>& state,
                     const char* action, nlohmann::json params) {
    Result<nlohmann::json> out = fail("量方动作失败");
    auto ran =
        exec.run_blocking([&] { out = ui_dimensioning_call(state, action, std::move(params)); });
    if (!ran) return std::unexpected(ran.error());
    if (!out) return std::unexpected(out.error());
    return nlohmann::ordered_json(std::move(*out));
}

// The patch, the save and the answer share one write lock, so no other writer can slip in between
// and the answer shows what this edit left behind. The new section is assigned only after the
// patch was accepted.
CommandResult set_dispatch(HubState& state, const nlohmann::json& patch) {
    return state.config.write([&](HubConfig& c) -> CommandResult {
        auto next = apply_dispatch_patch(c.dimensioning.dispatch, patch);
        if (!next) return std::unexpected(next.error());
        c.dimensioning.dispatch = std::move(*next);
        if (auto saved = c.save(); !saved)
            return std::unexpected("保存输出配置失败：" + saved.error());
        return nlohmann::ordered_json(dim_commands::dispatch_config_value(c));
    });
}

// Whatever text the test returns goes out as a successful answer, so a caller has to read "result"
// to learn how the channel did. The error answer here is for a channel other than the three names.
CommandResult dispatch_test(HubState& state, const nlohmann::json& params) {
    const std::string channel = json_access::text_or(params, "channel");
    if (channel != "csv" && channel != "serial" && channel != "wedge")
        return std::unexpected(std::string("dispatch_unknown_channel"));
    const HubConfig config = state.config.snapshot();
    const std::string result = dim_commands::dispatch_test(config, channel, state.clock->now());
    nlohmann::ordered_json out;
    out["channel"] = channel;
    out["result"] = result;
    return out;
}

// The row is addressed by client_ref together with at, so both have to be non-empty. They are
// checked before the configuration is copied, so a refused call takes no lock.
CommandResult redispatch(HubState& state, const nlohmann::json& params) {
    const std::string ref = json_access::text_or(params, "client_ref");
    const std::string at = json_access::text_or(params, "at");
    if (ref.empty() || at.empty())
        return std::unexpected(std::string("redispatch_row_key_required"));
    const HubConfig config = state.config.snapshot();
    auto results = dim_commands::redispatch_history_row(config, config_dir(), ref, at);
    if (!results) return std::unexpected(results.error());
    nlohmann::ordered_json out;
    out["results"] = std::move(*results);
    return out;
}

std::string_view stored_name(BindingState s) {
    switch (s) {
        case BindingState::Pending: return "pending";
        case BindingState::Active: return "active";
        case BindingState::Revoking: return "revoking";
    }
    // Reached only by a value outside the three cases; without it the function would have a path
    // with no return.
    return "pending";
}

// The station view: dimensioning's part (the status snapshot, today's counts,
// the newest history rows and calibrations), then the station's identity and
// binding. The two locks are taken in turn, each for one copy.
nlohmann::json dimensioning_status(const HubState& state) {
    const HubConfig config = state.config.snapshot();
    const auto roster = state.bindings.read([](const BindingsStore& b) { return b.entries(); });
    // Points into the local roster copy, so it stays usable after the bindings lock is released.
    // The first entry of the brand wins whatever its state, and the pointer stays null when there
    // is none.
    const BindingEntry* station = nullptr;
    for (const auto& e : roster)
        if (e.brand == "morvanta") {
            station = &e;
            break;
        }
    nlohmann::json view = dim_commands::station_view(config, config_dir(), state.clock->now());
    // The binding's display name goes before the hub's own; with neither, the label stays null. An
    // empty name still counts as set here.
    nlohmann::json label = nullptr;
    if (station && station->display_name)
        label = *station->display_name;
    else if (config.hub.display_name)
        label = *config.hub.display_name;
    // The explicit json gives both branches of the conditional a common type, so nullptr becomes
    // JSON null.
    view["binding_state"] = station ? nlohmann::json(stored_name(station->state)) : nullptr;
    view["organization_name"] =
        config.cloud.org_name ? nlohmann::json(*config.cloud.org_name) : nullptr;
    view["station_label"] = std::move(label);
    return view;
}

// Runs a command body on the blocking pool.
template <class F>
CommandResult blocking(CommandExecutor& exec, F body) {
    // Preset to an error, so out cannot pass for a success until body() has written it.
    CommandResult out = std::unexpected(std::string("量方动作失败"));
    auto ran = exec.run_blocking([&] { out = body(); });
    if (!ran) return std::unexpected(ran.error());
    return out;
}

}  // namespace

std::vector<CommandSpec> dim_commands(std::shared_ptr<HubState> state) {
    const std::vector<ArgSpec> params{{"params", ArgType::Json}};
    // One row per routed action that takes params. A command that merely forwards to the local API
    // needs no more than a line in kRows.
    struct Row {
        const char* name;
        const char* action;
        // Refuse the call while camera A's calibration blocks measuring.
        bool measures;
        // Start a flush pass before the action is routed, once the calibration check has passed.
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
    // The handler captures row as a copy, since it runs after this loop has ended; the pointers
    // inside name string literals, which live as long as the program.
    for (const Row& row : kRows)
        rows.push_back(async_row(
            row.name, {"state"}, params,
            [state, row](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                // The check comes first, so a refused live measurement starts no flush either.
                // With both flags false, as for cmd_dimensioning_calibrate_live, the call goes
                // straight to routed().
                if (row.measures && calibration_blocked(*state))
                    return std::unexpected(std::string(kCalibrationBlocked));
                if (row.flush_first) spawn_background_flush(state);
                return routed(exec, state, row.action, json_access::member_or_null(args, "params"));
            }));
    // The page's arguments are not looked at: the pass takes none.
    rows.push_back(async_row(
        "cmd_dimensioning_flush_queue", {"state"}, {},
        [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            return routed(exec, state, "dimensioning.flush_queue", nlohmann::json::object());
        }));
    rows.push_back(
        async_row("cmd_dimensioning_preview", {"state"}, {},
                  [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
                      return blocking(exec, [&]() -> CommandResult {
                          auto out = ui_dimensioning_preview(state);
                          if (!out) return std::unexpected(out.error());
                          return nlohmann::ordered_json(std::move(*out));
                      });
                  }));
    rows.push_back(
        async_row("cmd_dimensioning_status", {"state"}, {},
                  [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
                      return blocking(exec, [&]() -> CommandResult {
                          return nlohmann::ordered_json(dimensioning_status(*state));
                      });
                  }));
    // The records panel: a page after the retention sweep, and the export.
    rows.push_back(
        async_row("cmd_dimensioning_history_page", {"state"}, params,
                  [](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                      return blocking(exec, [&]() -> CommandResult {
                          // This handler captures no station state: the folder, the page's params
                          // and the station's current day are all it passes on.
                          auto page = dim_commands::history_page_command(
                              config_dir(), json_access::member_or_null(args, "params"),
                              dim_commands::station_today_local());
                          if (!page) return std::unexpected(page.error());
                          return nlohmann::ordered_json(std::move(*page));
                      });
                  }));
    rows.push_back(async_row(
        "cmd_dimensioning_export_csv", {"state"}, params,
        [state](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
            return blocking(exec, [&]() -> CommandResult {
                auto out = dim_commands::export_csv(
                    config_dir(), json_access::member_or_null(args, "params"), state->clock->now());
                if (!out) return std::unexpected(out.error());
                return nlohmann::ordered_json(std::move(*out));
            });
        }));
    rows.push_back(async_row(
        "cmd_dimensioning_dispatch_config", {"state"}, {},
        [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
            // The copy is taken before the job starts, so the pool thread touches neither the
            // state nor its lock.
            const HubConfig config = state->config.snapshot();
            return blocking(exec, [&]() -> CommandResult {
                return nlohmann::ordered_json(dim_commands::dispatch_config_value(config));
            });
        }));
    rows.push_back(
        async_row("cmd_dimensioning_set_dispatch", {"state"}, params,
                  [state](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                      // args is used by reference inside the job, which holds because blocking()
                      // returns only after the job has ended.
                      return blocking(exec, [&] {
                          return set_dispatch(*state, json_access::member_or_null(args, "params"));
                      });
                  }));
    rows.push_back(
        async_row("cmd_dimensioning_dispatch_test", {"state"}, params,
                  [state](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                      return blocking(exec, [&] {
                          return dispatch_test(*state, json_access::member_or_null(args, "params"));
                      });
                  }));
    rows.push_back(
        async_row("cmd_dimensioning_redispatch", {"state"}, params,
                  [state](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
                      return blocking(exec, [&] {
                          return redispatch(*state, json_access::member_or_null(args, "params"));
                      });
                  }));
    return rows;
}

}  // namespace plenwarth::commands
