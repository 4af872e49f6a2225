#pragma once
// The detection runtime, shared by the station state: its folder and the
// ingest runtime it reads from. Never fails to build. Detection itself joins
// it when the detection runtime is built.
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace plenwarth {

class VisionRuntime;

class DetectRuntime {
public:
    DetectRuntime(std::filesystem::path dir, std::shared_ptr<VisionRuntime> vision)
        : dir_(std::move(dir)), vision_(std::move(vision)) {}
    static std::shared_ptr<DetectRuntime> create(std::filesystem::path dir,
                                                 std::shared_ptr<VisionRuntime> vision) {
        return std::make_shared<DetectRuntime>(std::move(dir), std::move(vision));
    }
    const std::filesystem::path& dir() const { return dir_; }

    // The "vision_detect.status" object: "saturation" (camera id -> its
    // saturation view), "paused" (the camera ids whose detection is paused)
    // and "outbox_pending" (detection events waiting in the outbox). Until
    // detection runs here: {"outbox_pending":0,"paused":[],"saturation":{}}.
    // Never fails.
    nlohmann::json status_snapshot() const;

private:
    std::filesystem::path dir_;
    std::shared_ptr<VisionRuntime> vision_;
};

}  // namespace plenwarth
