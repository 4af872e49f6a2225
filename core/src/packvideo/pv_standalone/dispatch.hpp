#pragma once
// The one entry that runs a standalone command object: parse, execute, and
// exactly one audit line about the result ("command_rejected" {"error",
// "raw_type"}, "command_failed" {"error","type"}, or {"outcome","type"} as
// "covered_by_runner_rhythm" for index.resync, config.pull and update.check
// and "command_executed" for the others). Nothing is retried here.
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/pv_standalone/commands.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "packvideo/pv_standalone/local_index.hpp"

namespace plenwarth::pv_standalone {

class Outbox;

// The outcome or the error text of the command object. The outbox is only
// lent along (no command queues an event yet).
Result<nlohmann::json> dispatch_command_json(const nlohmann::json& object, const ExecCtx& ctx,
                                             LocalIndex& index, Outbox& outbox, const Clock& clock,
                                             const ExecOptions& options = {});

}  // namespace plenwarth::pv_standalone
