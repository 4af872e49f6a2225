/*
 * Wires one roster turn to the station state and blocks until the cycle ends.
 */
#include "cloudsync/pv_camera_task.hpp"

#include "cloud/sb_client.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "vision/pv_roster.hpp"

namespace plenwarth::cloud {

void pv_camera_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients) {
    const PvRoster env{state->config, *state->dezizidado_handle, state->clock};
    const std::string cycle_id = next_pv_cycle_id(*state->clock);
    const PvCloudSnap snap = resolve_pv_cloud_snap(state);
    // The client is looked up through a callback, so a lookup happens only if the cycle asks for
    // one.
    pv_camera_cycle(env, cycle_id, snap, [&](const CloudCfg& cfg) {
        return clients.get(cfg.supabase_url, cfg.anon_key, cfg.organization_id);
    });
}

}  // namespace plenwarth::cloud
