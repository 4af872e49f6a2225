#pragma once
// The applied state of detector-pack activations ("activations-applied.json"
// in the detector-pack folder): which detector of which pack runs on which
// camera, with which parameters. Read by the detection runtime (which
// detectors a camera runs) and handed with each event to the edge
// automation. Read through the record layer: unknown members are ignored, a
// repeated member makes the record invalid.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace plenwarth {

// One element of "items"; all five members required.
struct AppliedActivation {
    std::string camera_id;
    std::string pack_code;
    std::string version;
    std::string detector_code;
    nlohmann::json params;  // any JSON value

    static const rec::Schema<AppliedActivation>& schema();
};

struct AppliedActivations {
    std::optional<std::string> organization_id;  // string or null; may be absent
    std::string manifest_hash;
    std::string hub_id;
    std::optional<std::string> activation_source;  // string or null; may be absent
    std::string applied_at;
    std::vector<AppliedActivation> items;

    // Whether the activations are in force: the source is exactly "manifest".
    bool manifest_mode() const { return activation_source && *activation_source == "manifest"; }

    static const rec::Schema<AppliedActivations>& schema();
};

// The file's text as one AppliedActivations object (white space around it
// allowed, nothing else); nothing when it does not read.
std::optional<AppliedActivations> parse_applied_activations(std::string_view text);

}  // namespace plenwarth
