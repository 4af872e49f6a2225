#pragma once
// The vision event and applied activations the automation tests hand the
// engine, and the check of a device call refused before anything was sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/action_client.hpp"
#include "automation/applied_activations.hpp"
#include "automation/edge_automation.hpp"

namespace plenwarth::test {

// Success when `got` is "EDGE_ACTION_DEVICE_UNREACHABLE" with a message
// "设备端不可达：" followed by a reason that starts with `why`.
inline ::testing::AssertionResult refused_because(const ActionOutcome& got, std::string_view why) {
    if (got) return ::testing::AssertionFailure() << "the call succeeded: " << got->dump();
    if (got.error().code != kDeviceUnreachable)
        return ::testing::AssertionFailure() << "code " << got.error().code;
    if (!got.error().message.starts_with("设备端不可达：" + std::string(why)))
        return ::testing::AssertionFailure() << "message " << got.error().message;
    return ::testing::AssertionSuccess();
}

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
