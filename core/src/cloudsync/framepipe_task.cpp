/*
 * Builds the still-frame pipeline's view of the station and runs the loop on it. The callbacks
 * hold the state weakly, so the environment alone does not keep it alive.
 */
#include "cloudsync/framepipe_task.hpp"

#include "config/config.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::framepipe {

FramePipelineEnv frame_pipeline_env(const std::shared_ptr<HubState>& state) {
    FramePipelineEnv env;
    env.clock = state->clock;
    std::weak_ptr<HubState> weak = state;
    env.config = [weak] {
        auto s = weak.lock();
        // Once the state is gone the loop sees a default configuration, and below an empty camera
        // list, instead of a dangling object.
        return s ? s->config.snapshot() : HubConfig{};
    };
    env.camera_statuses = [weak] {
        auto s = weak.lock();
        if (!s || !s->dezizidado_handle) return std::vector<CameraRuntimeStatus>{};
        return s->dezizidado_handle->camera_statuses();
    };
    env.wake = &cloud_roster_changed();
    return env;
}

void run_frame_pipeline(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    run_frame_pipeline_with(frame_pipeline_env(state), std::move(stop));
}

}  // namespace plenwarth::framepipe
