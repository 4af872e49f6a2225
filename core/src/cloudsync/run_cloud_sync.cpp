#include "cloudsync/run_cloud_sync.hpp"

namespace plenwarth {

void run_cloud_sync(std::shared_ptr<HubState>) {}

}  // namespace plenwarth
