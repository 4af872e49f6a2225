#pragma once
// The still-frame pipeline's loop: once a tick (1 s after the last one ended)
// it takes the roster in force, turns roster and packing-recorder changes
// into capture requests, captures the released requests and the cameras due
// on the timer, and uploads the queue: signed addresses in batches of 50, one
// PUT per frame, one report per batch. Runs until stopped; no failure ends it.
//
// While the roster in force is switched off or has no cameras, a loop given a
// wake-up notice sleeps until the notice (or kFrameIdleRecheck) instead of
// ticking every second: an idle station does not wake for it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "vision/framepipe/books.hpp"

namespace plenwarth {

struct HubConfig;
struct CameraRuntimeStatus;
namespace cloud {
class MachineApi;
}

inline constexpr std::chrono::seconds kFrameTick{1};
// The longest sleep of an idle loop with a wake-up notice.
inline constexpr std::chrono::seconds kFrameIdleRecheck{60};
inline constexpr std::size_t kFrameBatch = 50;
// The skip warning of a station without machine identity: when the streak
// starts, then at most this often.
inline constexpr std::chrono::minutes kSkipWarnEvery{10};

// What the loop reads of the station.
struct FramePipelineEnv {
    std::shared_ptr<const Clock> clock;
    // A copy of the current configuration.
    std::function<HubConfig()> config;
    // The packing recorders' statuses (empty without a recorder).
    std::function<std::vector<CameraRuntimeStatus>()> camera_statuses;
    // The capture tool (default: resolve_ffmpeg_program_verified()).
    std::function<std::optional<std::filesystem::path>()> resolve_tool;
    // Cameras that use wall_interval_secs (none unless given).
    std::shared_ptr<Guarded<std::set<std::string>>> wall_cameras;
    // Notified when the roster in force may have changed (the station's is
    // cloud_roster_changed(): its local section is read once, at start).
    // Without one, an idle loop ticks every second like a busy one.
    Notify* wake = nullptr;
};

// The ticks until `stop`.
void run_frame_pipeline_with(const FramePipelineEnv& env, std::stop_token stop);

// The phase of a camera on the timer: FNV-1a 64 of the id modulo the interval
// (0 counts as 1).
std::uint64_t frame_timer_phase(std::string_view camera_id, std::uint64_t interval);

// The address a sign answer gives one frame: the first object of its "items"
// (an array; anything else counts as none) whose "origin" and "cameraId" are
// texts equal to the frame's, when its "ok" is true and its "uploadUrl" a
// text; else nothing (the frame is dropped).
std::optional<std::string> signed_upload_url(const nlohmann::json& answer, std::string_view origin,
                                             std::string_view camera_id);

enum class FlushOutcome { Empty, Signed, Failed };

// One upload pass over the queue (see above). Warnings name no signature.
FlushOutcome flush_queue(const cloud::MachineApi& api, Guarded<LatestFrameQueue>& queue,
                         FrameStatusBook& book, const Clock& clock, std::stop_token stop = {});

}  // namespace plenwarth
