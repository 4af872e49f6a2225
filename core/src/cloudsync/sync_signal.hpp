#pragma once
// Which hub rows the station listens for on the signal table, and the
// organisation each belongs to.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "config/cloud_section.hpp"

namespace plenwarth {

class HubState;

namespace sync_signal {

// (organisation id, hub row id).
using SignalTarget = std::pair<std::string, std::string>;

// Pending and active roster entries with a hub row id, then the cloud slot
// when enabled with a hub row id; sorted, neighbours with the same hub row
// id collapsed into the first.
std::vector<SignalTarget> targets_of(const std::vector<BindingEntry>& entries,
                                     const CloudSection& cloud);

// The same, read from the station state (each lock held only while copying).
std::vector<SignalTarget> desired_targets(const std::shared_ptr<HubState>& state);

}  // namespace sync_signal
}  // namespace plenwarth
