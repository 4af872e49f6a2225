#include "cloudsync/run_cloud_sync.hpp"

#include <stop_token>

#include "cloudsync/orchestrator.hpp"

namespace plenwarth {

void run_cloud_sync(std::shared_ptr<HubState> state) {
    // Nothing ever asks the cloud side to stop: the process exit ends it.
    std::stop_source never;
    for (;;) cloud::run_cloud_sync_until(state, never.get_token());
}

}  // namespace plenwarth
