/*
 * Feeds the direct-mode live loop from the station state through callbacks and blocks in it until
 * stopped. Each round is read afresh, so a changed configuration or an id the recorder learnt
 * later is picked up without a restart.
 */
#include "cloudsync/live_manager.hpp"

#include "config/live_debug.hpp"
#include "diag/diag_report.hpp"
#include "live/direct_mode.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

live::PeerEndReport peer_end_report(std::shared_ptr<HubState> state,
                                    std::function<void(std::function<void()>)> post) {
    return live::peer_end_report(
        [state](const std::string& session_id, std::string_view step, std::string_view code,
                std::string message) {
            auto input = DiagEventInput::warning(step, std::string(code), std::move(message));
            input.session_id = session_id;
            diag_report::record_from_state(state, std::move(input));
        },
        std::move(post));
}

void run_live_manager(std::shared_ptr<HubState> state, std::stop_token stop) {
    auto handle = state->dezizidado_handle;
    // Without a packing-video handle there are neither remembered ids nor a claim wake-up to wait
    // on, so the loop is not started.
    if (!handle || stop.stop_requested()) return;

    live::DirectLiveStation station;
    station.clock = state->clock;
    station.load_knobs = [state] { ensure_live_debug_loaded(state->config); };
    station.signals_healthy = [state] { return state->wake_healthy.load(); };
    station.read_round = [state, handle] {
        // One snapshot serves the whole round, so the cloud section, brand and cameras belong
        // together.
        const HubConfig cfg = state->config.snapshot();
        live::LiveRoundConfig r;
        r.cloud = cfg.cloud;
        // A remembered id replaces the configured one only when it is present and not empty; a
        // remembered "" keeps the configured id.
        if (auto row = handle->cloud_hub_row_id(); row && !row->empty()) r.cloud.hub_row_id = row;
        if (auto org = handle->cloud_org_id(); org && !org->empty()) r.cloud.organization_id = *org;
        r.brand = cfg.hub.brand;
        r.cameras = effective_cameras(cfg.dezizidado);
        return r;
    };
    // Points at the handle's member while sharing ownership of the handle, so the wake-up lives as
    // long as the loop needs it.
    station.live_claim = std::shared_ptr<Notify>(handle, &handle->live_claim);
    live::run_direct_live_station(std::move(station), peer_end_report(state), stop);
}

}  // namespace plenwarth
