#pragma once
// The calibration reports the cloud keeps of each camera, which of them it
// has not acknowledged yet, how its reply acknowledges them, and where the
// acknowledged copies are stored (the sync state).
//
// A report item is the camera's calibration fact with its `device_id` added
// (as stored, untrimmed); a camera without a device id (blank) or without a
// readable `calibrated_at` has none. An item is pending until the stored copy
// of its camera equals it as a JSON value.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// (camera tag "a" or "b", report item), camera A first.
using CalibrationItem = std::pair<std::string, nlohmann::json>;

std::vector<CalibrationItem> calibration_report_items(const DimensioningSection& section);

// The items the acknowledged copies of `state` do not cover, A before B.
std::vector<CalibrationItem> pending_calibration_items(const DimensioningSection& section,
                                                       const DimSyncState& state);

// The request body: the items' objects in list order, without the tags.
nlohmann::json calibration_report_body(const std::vector<CalibrationItem>& items);

// What a reply acknowledges. `data` is the reply's `data`; without an array
// `results` in it: "云端回执缺少 results（版本不匹配？）". Item i (for i below
// both counts) is acknowledged unless results[i] is an object holding an
// `error` member; its camera's copy then becomes the item ("a" → A, any
// other tag → B). The copies start from `state`.
struct CalibrationAck {
    std::optional<nlohmann::json> reported_a;
    std::optional<nlohmann::json> reported_b;
    std::size_t acknowledged = 0;
};
Result<CalibrationAck> acknowledge_calibration_items(const std::vector<CalibrationItem>& pending,
                                                     const nlohmann::json& data,
                                                     const DimSyncState& state);

// Stores both copies in the sync-state file at `path` (an absent copy clears
// its member; the other members keep what the file holds).
Status record_calibration_reported_at(const std::filesystem::path& path,
                                      const std::optional<nlohmann::json>& reported_a,
                                      const std::optional<nlohmann::json>& reported_b);

}  // namespace plenwarth::dimensioning
