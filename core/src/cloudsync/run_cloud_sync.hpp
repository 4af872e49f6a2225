#pragma once
// The entry of the station's cloud side, run on the cloud sync thread.
#include <memory>

namespace plenwarth {

class HubState;

// Runs the cloud side's background loops on the calling thread for the life
// of the process. This build has no cloud loop yet: it returns at once.
void run_cloud_sync(std::shared_ptr<HubState> state);

}  // namespace plenwarth
