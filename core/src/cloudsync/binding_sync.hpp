#pragma once
// One binding roster round: pairing-code rotation and enrolment report,
// claim round, pending clean-up, activation retry, revocation re-report,
// reconcile round, per-binding ledger syncs and the channel reconcile. Every
// step is best effort; the round never fails its caller.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "logging/logging.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// Step 3: removes pending bindings older than the pending time-to-live.
void bindings_expire_pending(const std::shared_ptr<HubState>& state);
// Step 4: retries "activate" for pending bindings that can prove themselves.
void bindings_retry_activation(const std::shared_ptr<HubState>& state, const ChainCtx& ctx);
// Step 5: reports the rows of revoking bindings again.
void bindings_process_revoking(const std::shared_ptr<HubState>& state);

}  // namespace cloud
}  // namespace plenwarth
