#include "cloudsync/live_manager.hpp"

namespace plenwarth {

// Placeholder with its final signature until the direct-mode live manager is
// built: nothing is claimed or started.
void run_live_manager(std::shared_ptr<HubState>, std::stop_token) {}

}  // namespace plenwarth
