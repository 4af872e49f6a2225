#pragma once
// The entry of the station's cloud side, run on the cloud sync thread.
#include <memory>

namespace plenwarth {

class HubState;

// Runs the cloud side for the life of the process on the calling thread: the
// background task slots, then the legacy cloud slot's loop. Never returns.
void run_cloud_sync(std::shared_ptr<HubState> state);

}  // namespace plenwarth
