#pragma once
// The diagnostic event service's entry for holders of the station state:
// the brand comes from the shared configuration.
#include <memory>

#include "diag/diag_report.hpp"

namespace plenwarth {

class HubState;

namespace diag_report {

// Enqueues the event with the brand of the shared configuration; a failure is
// logged as a warning. Blocks for the file work (call it off network threads).
void record_from_state(const std::shared_ptr<HubState>& state, DiagEventInput input);

}  // namespace diag_report
}  // namespace plenwarth
