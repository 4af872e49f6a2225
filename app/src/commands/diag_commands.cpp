/*
 * Turns two diagnostic bundle calls into command rows whose handlers call diag_report and turn its
 * status into a command result. Both handlers hold a shared pointer to the state, which keeps it
 * alive as long as the rows exist. The blocking part of the work goes to the executor that is
 * passed in with each call.
 */
#include "commands/diag_commands.hpp"

#include "cloudsync/diag_task.hpp"

namespace plenwarth::commands {
namespace {

// The runner keeps a reference to exec, so it must not outlive the command call that made it.
diag_report::BlockingRunner runner_of(CommandExecutor& exec) {
    return [&exec](std::function<void()> work) {
        // A failed extraction leaves its text empty; the upload still answers.
        (void)exec.run_blocking(std::move(work));
    };
}

// A good status carries no value, so success is answered as JSON null.
CommandResult done(const Status& s) {
    if (!s) return std::unexpected(s.error());
    return nullptr;
}

}  // namespace

std::vector<CommandSpec> diag_bundle_commands(std::shared_ptr<HubState> state) {
    std::vector<CommandSpec> rows;

    CommandSpec respond;
    respond.name = "cmd_respond_diag_bundle";
    respond.kind = CommandKind::Async;
    respond.context = {"state"};
    respond.args = {{"requestId", ArgType::Text}, {"approved", ArgType::Boolean}};
    respond.async = [state](CommandExecutor& exec, const nlohmann::json& args) -> CommandResult {
        auto id = text_arg(args, "requestId");
        if (!id) return std::unexpected(id.error());
        auto approved = bool_arg(args, "approved");
        if (!approved) return std::unexpected(approved.error());
        return done(diag_report::respond_bundle(state, *id, *approved, runner_of(exec)));
    };
    rows.push_back(std::move(respond));

    CommandSpec send;
    send.name = "cmd_send_diag_bundle";
    send.kind = CommandKind::Async;
    send.context = {"state"};
    send.async = [state](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
        return done(diag_report::send_self_bundle(state, runner_of(exec)));
    };
    rows.push_back(std::move(send));
    return rows;
}

}  // namespace plenwarth::commands
