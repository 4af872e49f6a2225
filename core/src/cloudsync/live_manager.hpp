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
#include <functional>
#include <memory>
#include <stop_token>

#include "live/direct_mode.hpp"

namespace plenwarth {

class HubState;

// The live-view claim loop of the process (live/direct_mode.hpp) fed from
// the station state: the clock, the configuration (cloud section patched
// with the recorder's remembered ids, brand, effective cameras), the signal
// channel's health flag, the recorder's live-claim wake-up, the live knobs'
// loading and the peers' diagnostic events (recorded as the session's
// warning events). Returns when `stop` is requested, once the running peers
// are closed and joined (at most 3 s) and the feeds told to stop.
void run_live_manager(std::shared_ptr<HubState> state, std::stop_token stop);

// The peers' ends as the session's warning events in the station's
// diagnostic queue. The report is called on the live io thread; the event's
// file work is handed to `post` (the blocking pool by default) and runs there.
live::PeerEndReport peer_end_report(std::shared_ptr<HubState> state,
                                    std::function<void(std::function<void()>)> post = {});

}  // namespace plenwarth
