#include "vision/vision_detect_runtime.hpp"

#include <nlohmann/json.hpp>

namespace plenwarth {

nlohmann::json DetectRuntime::status_snapshot() const {
    nlohmann::json j = nlohmann::json::object();
    j["outbox_pending"] = 0;
    j["paused"] = nlohmann::json::array();
    j["saturation"] = nlohmann::json::object();
    return j;
}

}  // namespace plenwarth
