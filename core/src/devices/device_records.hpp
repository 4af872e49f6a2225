#pragma once
// Device records that discovery, the printer layer and the scale engine
// produce and the local API and the desktop commands pass on.
//
// Records written directly keep their declared key order; a record that a
// handler places into a generic JSON payload is written with sorted keys.
// Optional keys are left out when absent, never written as null.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace plenwarth {

// ---- DiscoveredPrinter ------------------------------------------------------

// One printer proposed by discovery. `device_id` is "usb:…", "net:<ip>:<port>"
// or "cups:<queue>"; `connection` and `address` are in the discovering
// source's terms; `state` is the source's state word; `kind` "label" or
// "document".
struct DiscoveredPrinter {
    std::string device_id;
    std::string name;
    std::optional<std::string> model;  // left out of the JSON form when absent
    std::string connection;
    std::string address;
    std::string state;
    std::string kind;

    bool operator==(const DiscoveredPrinter&) const = default;
    static const rec::Schema<DiscoveredPrinter>& schema();
};

// {"device_id","name","model"?,"connection","address","state","kind"} in this order.
nlohmann::ordered_json to_json(const DiscoveredPrinter& p);

// ---- PrinterInfo ------------------------------------------------------------

// A configured printer with its live state, as the printer listing answers it.
struct PrinterInfo {
    std::string device_id;
    std::string name;
    std::optional<std::string> model;
    std::string connection;
    std::string address;
    std::string state;  // a PrinterState name
    bool is_default = false;
    std::string kind;
    bool is_default_document = false;
    // The configured paper in its own JSON form ({"w_in","h_in","source"}),
    // left out when the printer has none.
    std::optional<nlohmann::ordered_json> paper;
};

// Generic JSON object (keys in ascending order), for response payloads.
nlohmann::json to_json(const PrinterInfo& p);

// ---- guess_printer_kind -----------------------------------------------------

// "label" when the lower-cased text holds "zebra", "label", "thermal", "zpl"
// or "barcode"; otherwise "document". Pass a printer's name or model.
std::string guess_printer_kind(std::string_view name_or_model);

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
