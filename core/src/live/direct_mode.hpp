#pragma once
// Face of the live area for the station's start of direct-mode live viewing
// (the viewer's browser talks WebRTC to this station's own peer): what the
// station hands the manager, the manager's run, and the peers' ends as the
// sessions' warning events.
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

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "config/cloud_section.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth::live {

// What one round reads of the configuration: the cloud section (with the
// recorder's remembered organisation and hub row ids already patched in
// when they are known and not empty), the brand and the effective cameras
// of the packing-video section.
struct LiveRoundConfig {
    CloudSection cloud;
    std::optional<std::string> brand;
    std::vector<LocalCameraEntry> cameras;
};

// The peer's diagnostic counters (live/peer_diag.hpp).
struct LivePeerDiag;

// Records the peer's end ("failed" or "closed") with its last snapshot
// (null when none came). Never fails towards the bridge.
using PeerEndReport =
    std::function<void(std::string_view session_id, std::string_view camera_id,
                       std::string_view outcome, std::shared_ptr<const LivePeerDiag> diag)>;

// Writes one warning event of a session: its id, the step, the code and the
// message.
using SessionWarning = std::function<void(const std::string& session_id, std::string_view step,
                                          std::string_view code, std::string message)>;

// The peers' ends as the sessions' warning events: at most one per finished
// peer, as live/peer_diag.hpp's report_peer_diag words it, written through
// `record`. The report is called on the live io thread; the event's work is
// handed to `post` (the blocking pool when empty) and `record` runs there.
PeerEndReport peer_end_report(SessionWarning record,
                              std::function<void(std::function<void()>)> post = {});

// What the station gives the manager.
struct DirectLiveStation {
    std::shared_ptr<const Clock> clock;
    // Loads and installs the live knobs (blocking; run on the blocking pool).
    std::function<void()> load_knobs;
    // The signal channel's health flag.
    std::function<bool()> signals_healthy;
    std::function<LiveRoundConfig()> read_round;
    // The recorder's live-claim wake-up.
    std::shared_ptr<Notify> live_claim;
};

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
