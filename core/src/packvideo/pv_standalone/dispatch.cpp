/*
 * Passes a JSON object through parse_command and then execute_command, and writes a failure of
 * either step to the local audit under ctx.data_dir before its error text goes back to the caller.
 */
#include "packvideo/pv_standalone/dispatch.hpp"

#include <variant>

#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

Result<json> dispatch_command_json(const json& object, const ExecCtx& ctx, LocalIndex& index,
                                   Outbox&, const Clock& clock, const ExecOptions& options) {
    auto command = parse_command(object);
    if (!command) {
        // Stays null in the audit when the input is no JSON object or has no "type" member.
        json raw_type = nullptr;
        if (object.is_object())
            if (const auto it = object.find("type"); it != object.end()) raw_type = *it;
        append_local_audit(ctx.data_dir, "command_rejected",
                           json{{"raw_type", std::move(raw_type)}, {"error", command.error()}},
                           clock.now());
        return fail(command.error());
    }
    const std::string type(command_type(*command));
    // The command gets the time before it runs; the audit line below reads the clock again, so
    // after a long tool run its time is later.
    auto outcome = execute_command(*command, ctx, index, clock.now(), options);
    if (!outcome) {
        append_local_audit(ctx.data_dir, "command_failed",
                           json{{"type", type}, {"error", outcome.error()}}, clock.now());
        return fail(outcome.error());
    }
    // Chosen by command type, not by outcome: a config.pull that answered "refreshed" is audited
    // as kCoveredByRunner too.
    const bool acknowledged = std::holds_alternative<cmd::IndexResync>(*command) ||
                              std::holds_alternative<cmd::ConfigPull>(*command) ||
                              std::holds_alternative<cmd::UpdateCheck>(*command);
    append_local_audit(ctx.data_dir, acknowledged ? kCoveredByRunner : "command_executed",
                       json{{"type", type}, {"outcome", *outcome}}, clock.now());
    return outcome;
}

}  // namespace plenwarth::pv_standalone
