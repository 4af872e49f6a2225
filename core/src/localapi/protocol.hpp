#pragma once
// Wire records of the local WebSocket API.
//
// Records written directly (events, desktop command results) keep the key order
// of their field table: use rec::to_json. A handler that places a record into
// a response's data as a generic JSON object uses the record's to_json, whose
// keys come out in ascending order. Non-finite numbers are written as null.
#include <string>

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace plenwarth {

// ---- ScaleReading -----------------------------------------------------------

// One weight reading of a scale. The device id travels beside it.
struct ScaleReading {
    double weight_g = 0;  // weight in grams
    std::string unit;     // the unit the scale reported ("kg", "lb", ...)
    bool stable = false;  // the scale reported a settled weight

    bool operator==(const ScaleReading&) const = default;
    static const rec::Schema<ScaleReading>& schema();
    // Generic JSON object (keys ascending): {"stable","unit","weight_g"}.
    nlohmann::json to_json() const;
};

// ---- DiscoveredScale ----------------------------------------------------------

// A scale found by a device search. All fields are always written.
struct DiscoveredScale {
    std::string device_id;   // "scale:..." (USB-HID) or "scale-ser:..." (serial)
    std::string name;        // display name
    std::string connection;  // "usb" or "serial"
    std::string address;     // serial number, vendor:product or port name
    std::string state;       // "ready"
    std::string family;      // "hid" or "serial"

    bool operator==(const DiscoveredScale&) const = default;
    static const rec::Schema<DiscoveredScale>& schema();
};

}  // namespace plenwarth
