/*
 * Loads the applied activations from a folder and answers from the parsed result whether manifest
 * mode is on and which detectors one camera runs.
 */
#include "vision/vision_activation.hpp"

#include "base/atomic_file.hpp"

namespace plenwarth {

std::optional<AppliedActivations> load_applied_activations(const std::filesystem::path& folder) {
    auto text = read_file(folder / kAppliedActivationsFile);
    // Any read failure, a missing file included, gives nothing.
    if (!text) return std::nullopt;
    return parse_applied_activations(*text);
}

bool is_manifest_mode(const std::optional<AppliedActivations>& activations) {
    return activations && activations->manifest_mode();
}

std::vector<std::pair<std::string, nlohmann::json>> runnable_for_camera(
    const AppliedActivations& activations, const std::string& camera_id) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    // Keeps the order and duplicates of the items.
    for (const auto& item : activations.items)
        if (item.camera_id == camera_id) out.emplace_back(item.detector_code, item.params);
    return out;
}

}  // namespace plenwarth
