/*
 * Fills one roster round from the station state and runs it at once. The client and configuration
 * callbacks capture references to the caller's objects, so the round must not outlive this call.
 */
#include "cloudsync/frame_roster_task.hpp"

#include "cloud/sb_client.hpp"
#include "cloudsync/cloud_snaps.hpp"
#include "config/config.hpp"
#include "state/hub_state.hpp"
#include "vision/frame_roster.hpp"

namespace plenwarth::cloud {

void frame_roster_turn(const std::shared_ptr<HubState>& state, SbClientCache& clients) {
    FrameRosterRound round;
    round.snap = resolve_pv_cloud_snap(state);
    round.client = [&clients](const CloudCfg& c) {
        return clients.get(c.supabase_url, c.anon_key, c.organization_id);
    };
    round.dezizidado = [&state] {
        return state->config.read([](const HubConfig& c) { return c.dezizidado; });
    };
    round.clock = state->clock.get();
    sync_frame_pipeline_roster(round);
}

}  // namespace plenwarth::cloud
