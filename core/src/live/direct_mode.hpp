#pragma once
// Face of the live area for the station's start of direct-mode live viewing
// (the viewer's browser talks WebRTC to this station's own peer): what the
// station hands the manager, the manager's run, and the peers' ends as the
// sessions' warning events.
//
// The records the station hands over (LiveRoundConfig, DirectLiveStation,
// PeerEndReport, SessionWarning) are in live_types.hpp, which this header
// includes. The code: direct_mode.cpp.
//
// Users: cloudsync/live_manager (runs the manager from the station state
// and records the peers' ends in the diagnostic queue).
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_types.hpp"

namespace plenwarth::live {

// The peers' ends as the sessions' warning events: at most one per finished
// peer, as live/peer_diag.hpp's report_peer_diag words it, written through
// `record`. The report is called on the live io thread; the event's work is
// handed to `post` (the blocking pool when empty) and `record` runs there.
PeerEndReport peer_end_report(SessionWarning record,
                              std::function<void(std::function<void()>)> post = {});

// The live-view claim loop of the process (live/direct_live.hpp) on an
// io_context of this thread, with the WebRTC peer thread of each session
// (its waits and deadlines from the live knobs as they are at each start)
// and the recorders' taps (live_tap_port). Returns when `stop` is
// requested, once the running peers are closed and joined (at most 3 s) and
// the feeds told to stop. Each peer's end goes to `report_peer_end`. One per
// process.
void run_direct_live_station(DirectLiveStation station, PeerEndReport report_peer_end,
                             std::stop_token stop);

}  // namespace plenwarth::live
