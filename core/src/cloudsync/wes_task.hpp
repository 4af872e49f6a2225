#pragma once
// The warehouse-execution loop on the station state: each tick takes the
// legacy slot's readiness snapshot and the read-only device mapping, then
// runs wes_tick (jobs/wes_loop.hpp). Blocking; runs until `stop`.
#include <memory>
#include <optional>
#include <stop_token>

#include "jobs/wes_loop.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

class SbClientCache;

// The tick's input now: nothing without a snapshot or a client for it. The
// client comes from `clients` when given.
std::optional<wes::WesTickInput> wes_tick_input(const std::shared_ptr<HubState>& state,
                                                SbClientCache* clients = nullptr);

// One tick on the station state: nothing without an input or a mapped
// device. `clients` keeps the connection from one tick to the next.
void wes_task_tick(const std::shared_ptr<HubState>& state, SbClientCache& clients,
                   std::stop_token stop);

// The loop of ticks, 15 s apart, each after its wait; until `stop`.
void run_wes_task(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace cloud
}  // namespace plenwarth
