#pragma once
// The still-frame pipeline as the station runs it: the supervised
// "framepipe" task over the station state (configuration copies, the packing
// recorders' statuses, the station's clock).
#include <memory>
#include <stop_token>

#include "vision/framepipe/loop.hpp"

namespace plenwarth {

class HubState;

namespace framepipe {

// The loop's view of the station.
FramePipelineEnv frame_pipeline_env(const std::shared_ptr<HubState>& state);

// The pipeline until `stop`.
void run_frame_pipeline(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace framepipe
}  // namespace plenwarth
