#pragma once
// The direct-mode live manager as the packing-video supervisor starts it:
// once per process, with the shared station state.
//
// The supervisor lives in packvideo/ and cannot take HubState, so whoever
// builds it from the station state hands it a starter such as
//
//   [state](std::stop_token stop) { run_live_manager(state, stop); }
//
// and the supervisor runs that once per process.
#include <memory>
#include <stop_token>

namespace plenwarth {

class HubState;

// The live-view claim loop of the process: waits on the packing-video handle's
// live claim and serves pending live requests until `stop` is requested.
// Not built yet: it returns at once and starts nothing.
void run_live_manager(std::shared_ptr<HubState> state, std::stop_token stop);

}  // namespace plenwarth
