/*
 * Answers the station status request from a private copy of the hub configuration.
 */
#include "localapi/dimensioning_actions.hpp"

#include "config/config.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

Response handle_dimensioning_status(const std::shared_ptr<HubState>& state, const Request& req,
                                    const RequestCtx&) {
    // The lambda returns by value, so no reference into the shared configuration outlives the
    // read.
    const HubConfig config = state->config.read([](const HubConfig& c) { return c; });
    return Response::success(req.id, dimensioning::status_snapshot(config));
}

}  // namespace plenwarth
