#pragma once
// The measurement-request channel on the station state: each turn takes the
// legacy slot's readiness snapshot and the read-only mapping's hub row id,
// then runs dim_tick (jobs/dim_requests.hpp), each request measured on a
// configuration snapshot with the station's scale engine.
#include <memory>

#include "jobs/dim_requests.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

class SbClientCache;

// What one turn keeps to the next: the connection and the write-backs still
// to be sent.
struct DimTaskState {
    std::shared_ptr<SbClientCache> clients;
    dimjobs::PendingWritebacks pending;
};
DimTaskState make_dim_task_state();

// One turn: nothing without a snapshot, a client or a hub row id.
void dim_task_turn(const std::shared_ptr<HubState>& state, DimTaskState& kept);

}  // namespace cloud
}  // namespace plenwarth
