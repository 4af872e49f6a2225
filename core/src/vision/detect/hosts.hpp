#pragma once
// The detectors a camera worker runs: one configured detector per detector
// that applies to the camera (its host), chosen once when the worker starts
// from the camera's activations when they are in force, else from its
// `detect_config`; and the event engine's timing for one event type of a
// host, read from the host's parameters.
//
// A host contains its detector's faults: an exception escaping `observe` is
// caught, logged once per host, and counts as a tick without findings.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/vision_detect.hpp"
#include "vision/vision_event.hpp"

namespace plenwarth {

// One activated detector of a camera: its code and parameter overrides.
using DetectorActivation = std::pair<std::string, nlohmann::json>;

class DetectorHost {
public:
    // `detector` is configured with `params` here.
    DetectorHost(const vision::DetectorRegistration& registration,
                 std::unique_ptr<vision::Detector> detector, nlohmann::json params, bool shadow);

    const vision::DetectorRegistration& registration() const { return *registration_; }
    const std::string& code() const { return registration_->code; }
    const nlohmann::json& params() const { return params_; }
    bool shadow() const { return shadow_; }

    // The detector's observations of one tick. An exception it throws is
    // caught: the tick gives nothing, and the first fault of this host logs
    // "vision detect: 相机 {} 检测器 {} 异常：{}".
    std::vector<vision::Observation> observe(std::string_view camera_id,
                                             const vision::FrameImage* frame, vision::UtcTime now);
    // Whether `observe` has caught a fault.
    bool faulted() const { return faulted_; }

private:
    const vision::DetectorRegistration* registration_;
    std::unique_ptr<vision::Detector> detector_;
    nlohmann::json params_;
    bool shadow_ = false;
    bool faulted_ = false;
};

// The camera's hosts. With `activations` (even an empty list) exactly the
// activated detectors run, in list order, with shadow off, and
// `detect_config` is not read. Without it, the registrations in their order:
// "camera_offline" and "camera_occlusion" unless their entry under
// "detectors" says "enabled": false; every other detector only when its
// entry is a non-empty object not switched off; "shadow": true in the
// merged parameters makes a shadow host. Unknown or unbuildable detectors
// are skipped with a warning. Never fails; the list may be empty.
std::vector<DetectorHost> build_hosts(
    std::string_view camera_id, const std::optional<std::vector<DetectorActivation>>& activations,
    const nlohmann::json& detect_config);

// The timing of `event_type` on `host`. Parameters count only as JSON
// integers of at least 0. Persistence: 0 for "camera_offline" and
// "link_unstable"; "persist_s" in 1..10 (default 3) for "intrusion";
// "duration_s" in 10..120 (30) for "camera_occlusion"; "threshold_min" in
// 5..60 minutes (15) for "dock_door_open"; else "persistence_s" (0).
// "recovery_hold_s" (30) and "aggregation_window_s" (300) for all.
EventTuning tuning_for(const DetectorHost& host, std::string_view event_type);

}  // namespace plenwarth
