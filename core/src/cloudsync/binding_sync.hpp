#pragma once
// One binding roster round: pairing-code rotation and enrolment report,
// claim round, pending clean-up, activation retry, revocation re-report,
// reconcile round, per-binding ledger syncs and the channel reconcile. Every
// step is best effort; the round never fails its caller.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud/sb_client.hpp"
#include "logging/logging.hpp"
#include "state/channel_task.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

// Starts the print channel of `key` as a task of its own; the task stops at
// `task`'s abort and raises its finished flag at its end.
using ChannelSpawner = std::function<void(const std::shared_ptr<HubState>& state,
                                          const std::string& key, const ChannelTask& task)>;
// The station's spawner: run_binding_channel on a detached thread.
void spawn_binding_channel(const std::shared_ptr<HubState>& state, const std::string& key,
                           const ChannelTask& task);

// The whole round. `clients`, when given, keeps the data-service clients of
// the ledger syncs (step 7) from round to round.
void bindings_sync_round(const std::shared_ptr<HubState>& state,
                         const ChannelSpawner& spawn = spawn_binding_channel,
                         std::stop_token stop = {}, SbClientCache* clients = nullptr);

// Step 1: rotates the pairing code when due and reports the station.
void pairing_rotation_and_enroll_round(const std::shared_ptr<HubState>& state);
// Step 3: removes pending bindings older than the pending time-to-live.
void bindings_expire_pending(const std::shared_ptr<HubState>& state);
// Step 4: retries "activate" for pending bindings that can prove themselves.
void bindings_retry_activation(const std::shared_ptr<HubState>& state, const ChainCtx& ctx);
// Step 5: reports the rows of revoking bindings again.
void bindings_process_revoking(const std::shared_ptr<HubState>& state);
// Step 7: the ledger sync of every cloud-ready binding; through the kept
// clients of `clients` when given, else through a new client per binding.
// Each binding whose sync succeeded is stamped last seen at the end of its
// sync, and one roster commit after the last sync stores the stamps.
void bindings_ledger_sync(const std::shared_ptr<HubState>& state, SbClientCache* clients = nullptr);
// Step 8: one channel per cloud-ready binding but the legacy slot's own.
void bindings_reconcile_channels(const std::shared_ptr<HubState>& state,
                                 const ChannelSpawner& spawn);

}  // namespace cloud
}  // namespace plenwarth
