#pragma once
// The station's pieces a ledger round uses, taken out of the shared state.
#include <memory>

#include "ledger/inventory.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::cloud {

// The shared configuration (kept alive with the state), the clock and the
// frame pipeline's health object for the live segment.
LedgerStation ledger_station(const std::shared_ptr<HubState>& state);

}  // namespace plenwarth::cloud
