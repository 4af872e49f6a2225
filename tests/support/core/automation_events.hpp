#pragma once
// The vision event and applied activations the automation tests hand the
// engine.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "automation/applied_activations.hpp"
#include "automation/edge_automation.hpp"

namespace plenwarth::test {

// An intrusion of camera `camera` for organisation "org1" from hub "hubE".
inline AutomationEvent intrusion_event(std::string id = "e1", std::string camera = "cam1") {
    return {std::move(id),
            "intrusion",
            "intrusion_v1",
            std::move(camera),
            "org1",
            "hubE",
            "P1",
            "zone:a",
            nlohmann::json{{"n", 1}, {"f", 1.5}, {"s", "x"}}};
}

// Manifest-mode activations of these (camera, detector) pairs.
inline AppliedActivations manifest_activations(
    std::vector<std::pair<std::string, std::string>> items) {
    AppliedActivations a;
    a.activation_source = "manifest";
    for (auto& [camera, detector] : items) {
        AppliedActivation item;
        item.camera_id = camera;
        item.detector_code = detector;
        a.items.push_back(item);
    }
    return a;
}

}  // namespace plenwarth::test
