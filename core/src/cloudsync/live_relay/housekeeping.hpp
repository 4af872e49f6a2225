#pragma once
// The relay loop's housekeeping: the always-on camera set from the cloud and
// the prunes with the handling of a media server that has exited (the idle
// sweep of residual session paths is the gateway's idle_check_and_sweep).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/sb_client.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::cloud::live_relay {

// The always-on camera ids: pack_cameras rows with always_on = true, else the
// platform configuration's vision_live.always_on_cameras; none when neither
// answers with a list.
std::optional<std::vector<std::string>> read_always_on_cameras(const SbClient& sb);

// Replaces the gateway's always-on set when a list came, logging each drive
// dropped with its camera.
void refresh_always_on_cameras(const SbClient& sb);

// A media server that has gone took every fork with it: every live fork
// request of the recorders and the ingests is dropped and their forks are
// held back (their captures restart without fork outputs, and with them
// again once a server answers: the next round lifts the hold).
void drop_fork_requests_after_server_exit(const std::shared_ptr<HubState>& state);

// With sessions tracked: the per-session books cut to them, and when the
// media server is gone drop_fork_requests_after_server_exit.
void prune_and_handle_server_exit(const std::shared_ptr<HubState>& state);

}  // namespace plenwarth::cloud::live_relay
