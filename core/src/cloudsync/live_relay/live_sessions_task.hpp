#pragma once
// The relay live-session loop: it sleeps (woken early by the "vision.session"
// signal), resolves the cloud identity and runs one round. A round resolves
// the hub row and the clients, applies the cloud's live switch to the
// packing recorders' forks (keeping the media server up while it is on),
// reads the relay address, refreshes the always-on set, sweeps idle paths,
// prunes the per-session books (dropping forks when the media server has
// gone) and runs the always-on keeper.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/cloud_cfg.hpp"
#include "cloudsync/live_relay/claimed_live.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::cloud {
class MachineApi;
}

namespace plenwarth::cloud::live_relay {

// What a round keeps from one to the next.
struct LiveRoundMemory {
    std::set<std::string> refused_ids;  // camera ids already logged as not taken
    // The live switch was on and the media server answered at the end of the
    // last round's switch stage.
    bool media_server_up = false;
};

// How a round's claim went.
struct ClaimRoundOutcome {
    // A failed claim: its sub-reason, code and the row's failure streak.
    struct Failure {
        std::string_view sub_reason;
        std::string_view code;
        std::uint64_t streak = 0;
    };
    bool claimed = false;  // the claim was answered (its rows started)
    std::optional<Failure> failure;
};

// The claim of a round and its rows: without a machine channel the round is
// noted "machine_not_ready" with a skip report; a failed claim is classed,
// noted and reported; an answered one is noted with its row count, its rows
// with a text id are watched, the heartbeat goes out when due and the rows
// are started (waited for).
ClaimRoundOutcome claim_live_sessions(const std::shared_ptr<HubState>& state, const MachineApi* api,
                                      const std::string& hub_row, const std::string& relay_url);

// One round for the snapshot. Returns the relay address it read.
std::string sync_live_sessions(const std::shared_ptr<HubState>& state, const CloudCfg& snapshot,
                               LiveRoundMemory& memory);

// The loop body of the "live" task; returns when `stop` is requested, after
// stopping every supervised push (waiting up to 3 s for their tools to end).
void live_sessions_loop(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth::cloud::live_relay
