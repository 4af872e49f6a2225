#pragma once
// Applied detector-pack activations: the reader of "activations-applied.json"
// in the detector-pack folder and the per-camera query over it. While the
// file is valid and its source is "manifest" (manifest mode), the activations
// decide each camera's detectors in place of its detect_config.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/applied_activations.hpp"

namespace plenwarth {

inline constexpr const char* kAppliedActivationsFile = "activations-applied.json";

// Reads <folder>/activations-applied.json afresh on every call. A missing or
// unreadable file, text that is not UTF-8 or not one valid object, a missing
// required member, a wrong type or a repeated member gives nothing, silently.
std::optional<AppliedActivations> load_applied_activations(const std::filesystem::path& folder);

// Whether `activations` are present and in force (source exactly "manifest").
bool is_manifest_mode(const std::optional<AppliedActivations>& activations);

// (detector code, params) of every item for `camera_id` (exact text
// equality), in "items" order.
std::vector<std::pair<std::string, nlohmann::json>> runnable_for_camera(
    const AppliedActivations& activations, const std::string& camera_id);

}  // namespace plenwarth
