#pragma once
// The local API's stream hold on one scale, shared by every connection: one
// slot per scale with at least one hold, in HubState::scale_slots.
#include <cstdint>

#include "devices/scale_engine.hpp"

namespace plenwarth {

struct ScaleStreamSlot {
    ScaleSubscription subscription;  // keeps the scale's reader running
    std::uint32_t holders = 1;       // holds across all connections; at least 1
};

}  // namespace plenwarth
