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

namespace plenwarth::cloud::live_relay {

// Whether the media server takes publishers for this id: 36 characters of
// 0-9, a-f and "-".
bool media_server_takes_id(std::string_view id);

// What a round keeps from one to the next.
struct LiveRoundMemory {
    std::set<std::string> refused_ids;  // camera ids already logged as not taken
};

// One round for the snapshot. Returns the relay address it read.
std::string sync_live_sessions(const std::shared_ptr<HubState>& state, const CloudCfg& snapshot,
                               LiveRoundMemory& memory);

// The loop body of the "live" task; returns when `stop` is requested, after
// stopping every supervised push (waiting up to 3 s for their tools to end).
void live_sessions_loop(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace plenwarth::cloud::live_relay
