#pragma once
// The command intake of standalone mode: one pass over the cloud's work for
// this station (clip fetch requests, window split and merge flags), each
// turned into a command, executed and written back, with the retry ledgers
// kept in step.
//
// This build has no command executor yet: a pass returns at once and touches
// no row, file or ledger. The supervisor already calls it in its cloud part
// (and saves the index around it), so the signature is the one the intake
// keeps.
#include "base/clock.hpp"
#include "config/config.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

struct LocalIndex;
class Outbox;

// One intake pass with the supervisor's client, section copy and
// configuration copy; `index` and `outbox` are the supervisor's own, lent for
// the pass; times come from `clock`. Never fails: every failure of a pass
// ends in an audit line or a ledger entry.
void poll_and_dispatch_commands(const SaClient& client, const StandaloneSection& section,
                                const HubConfig& config, LocalIndex& index, Outbox& outbox,
                                const Clock& clock);

}  // namespace plenwarth::pv_standalone
