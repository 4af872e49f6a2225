/*
 * Builds the list of hub rows to subscribe to from the binding roster and the legacy cloud slot,
 * copying both out of the shared state before working on them.
 */
#include "cloudsync/sync_signal.hpp"

#include <algorithm>

#include "state/hub_state.hpp"

namespace plenwarth::sync_signal {

std::vector<SignalTarget> targets_of(const std::vector<BindingEntry>& entries,
                                     const CloudSection& cloud) {
    std::vector<SignalTarget> out;
    for (const auto& e : entries) {
        if (e.state == BindingState::Revoking) continue;
        if (e.hub_row_id && !e.hub_row_id->empty()) out.emplace_back(e.org_id, *e.hub_row_id);
    }
    if (cloud.enabled && cloud.hub_row_id && !cloud.hub_row_id->empty())
        out.emplace_back(cloud.organization_id, *cloud.hub_row_id);
    // Sorting makes the result independent of roster order, so two lists can be compared with
    // `!=`. Of (a, h1) and (b, h1), adjacent after the sort, only (a, h1) stays.
    std::ranges::stable_sort(out);
    std::vector<SignalTarget> kept;
    for (auto& t : out) {
        if (!kept.empty() && kept.back().second == t.second) continue;
        kept.push_back(std::move(t));
    }
    return kept;
}

std::vector<SignalTarget> desired_targets(const std::shared_ptr<HubState>& state) {
    auto entries = state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    auto cloud = state->config.read([](const HubConfig& c) { return c.cloud.clone(); });
    return targets_of(entries, cloud);
}

}  // namespace plenwarth::sync_signal
