/*
 * Copies the brand out under the configuration's lock first, so the blocking file work runs after
 * that lock is released.
 */
#include "state/diag_from_state.hpp"

#include "state/hub_state.hpp"

namespace plenwarth::diag_report {

void record_from_state(const std::shared_ptr<HubState>& state, DiagEventInput input) {
    auto brand = state->config.read([](const HubConfig& c) { return c.hub.brand; });
    record_with_brand(std::move(input), brand);
}

}  // namespace plenwarth::diag_report
