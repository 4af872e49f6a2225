#pragma once
// The detection half of the vision camera round: the detection context built
// from the cloud's camera rows (warehouse closed hours, primary coverage
// bindings, applied detector-pack activations), installed in the detection
// runtime, then the uploads of detection events and action records.
//
// Id lists go to the data service in chunks of 100, each value encoded by
// RestQuery (an id holding a comma or a parenthesis stays one value).
// Requests run one at a time and never under a lock of the runtime, its
// outbox or the action record queue.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/applied_activations.hpp"
#include "cloud/cloud_cfg.hpp"
#include "vision/vision_detect_runtime.hpp"

namespace plenwarth::cloud {

class SbClient;

// FNV-1a 64 over the texts, each followed by the byte 0xFF; 16 lower-case
// hex digits. [] -> "cbf29ce484222325".
std::string vision_config_fingerprint(const std::vector<std::string>& texts);

// Compact JSON with members sorted by key, UTF-8 kept, the short escapes
// and "\u00xx" for other control characters.
std::string compact_json(const nlohmann::json& value);

// The warehouse settings rows by warehouse id, read for every distinct
// non-empty string "warehouse_id" of `rows` (first appearance order). A
// failed chunk is logged at debug level and leaves its warehouses without
// settings.
std::map<std::string, nlohmann::json> read_warehouse_settings(const SbClient& client,
                                                              std::string_view organization_id,
                                                              const nlohmann::json& rows);

// camera id -> (target kind, target ref) of the primary coverage rows of
// every string "id" of `rows`. A missing table is logged at debug level,
// other failures as a warning; cameras without an entry derive theirs.
using CoverageMap = std::map<std::string, std::pair<std::string, std::string>>;
CoverageMap read_coverage(const SbClient& client, std::string_view organization_id,
                          const nlohmann::json& rows);

// One input per row with a string "id" whose "status" is not "disabled",
// in row order. `activations` given (manifest mode): each input carries the
// camera's runnable activations. Pure.
std::vector<DetectCameraInput> build_detect_inputs(
    const nlohmann::json& rows, const std::string& organization_id, const std::string& hub_id,
    const std::map<std::string, nlohmann::json>& settings, const CoverageMap& coverage,
    const std::optional<AppliedActivations>& activations);

// One detection round over the rows the caller fetched (a JSON array; the
// caller fails anything else before this): with `vision_on` false an empty
// context is installed and the action records go up, nothing else; else the
// reads above, the
// activations of `packs_folder`, set_context, the event upload and the
// action record upload (its counts logged at debug level).
void sync_vision_detect(DetectRuntime& runtime, const SbClient& client, const CloudCfg& cfg,
                        const nlohmann::json& rows, bool vision_on,
                        const std::filesystem::path& packs_folder);

}  // namespace plenwarth::cloud
