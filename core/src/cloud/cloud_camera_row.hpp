#pragma once
// One row of the station's cloud packing-camera roster, as the roster pass
// reads it from the cloud's packing-camera table and files it in the shared
// packing-video handle (in the cloud's order, oldest created first). A cloud
// row without a non-blank text id is dropped before it becomes one of these.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {

struct CloudCameraRow {
    std::string id;                           // the cloud camera id: trimmed, never blank
    std::string name;                         // the camera's name
    std::string source_type = "uvc";          // "uvc" when the cloud gave none or not a text
    std::optional<std::string> source_ref;    // as sent: device id or name, or the stream address
    bool enabled = false;                     // true only for the JSON boolean true
    std::optional<std::string> stable_id;     // trimmed; absent when blank
    std::optional<std::string> station_id;    // the packing station it is bound to, as sent
    std::optional<std::string> station_name;  // the name of the row's station

    bool operator==(const CloudCameraRow&) const = default;
};

// The rows of one packing-camera table answer: one per element of a JSON
// array, in order, each filled as the fields above say (a member of another
// JSON type counts as absent); an element that is not an object, or whose
// "id" is not a string or is blank, is dropped. Any value other than an
// array gives no rows. Never fails.
std::vector<CloudCameraRow> parse_cloud_camera_rows(const nlohmann::json& answer);

}  // namespace plenwarth
