/*
 * Hands a ledger round its pieces of the station.
 */
#include "cloudsync/ledger_station.hpp"

#include "state/hub_state.hpp"
#include "vision/framepipe/books.hpp"

namespace plenwarth::cloud {

LedgerStation ledger_station(const std::shared_ptr<HubState>& state) {
    // The pointer aims at the configuration member but shares ownership of the whole state.
    return LedgerStation{std::shared_ptr<Locked<HubConfig>>(state, &state->config), state->clock,
                         [] { return framepipe_health_segment(); }};
}

}  // namespace plenwarth::cloud
