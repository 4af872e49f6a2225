#pragma once
// The station's weighing scales: the [[scales]] tables of config.toml and the
// JSON form of the desktop scale commands.
//
// The list editors are methods of HubConfig (config/config.hpp); device ids
// are compared byte for byte.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// "none": the parity of an entry that names none.
std::string default_parity();
// "serial": the family of an entry that names none.
std::string default_scale_family_serial();

struct ScaleEntry {
    std::string device_id;  // required; "scale:…" (USB-HID) or "scale-ser:<port>" from discovery
    std::string name;       // required
    std::string port;       // required, may be empty; unused for the family "hid"
    std::uint32_t baud = 9600;
    std::string protocol;                                // preset code; empty means generic ASCII
    std::string family = default_scale_family_serial();  // "hid", or anything else for serial
    std::uint8_t data_bits = 8;
    std::string parity = default_parity();
    std::uint8_t stop_bits = 1;
    bool is_default = false;
    std::optional<std::string> unit_hint;  // unit of unit-less generic ASCII readings

    bool operator==(const ScaleEntry&) const = default;
    ScaleEntry clone() const { return *this; }
    static const rec::Schema<ScaleEntry>& schema();
};

// Reads the "entry" argument of a desktop scale command: an object by key or
// an array by position (more than eleven elements refused). The error is the
// reader's text, e.g. "missing field `port`", "invalid length 2, expected
// struct ScaleEntry with 11 elements", "invalid type: string \"x\", expected
// struct ScaleEntry"; the caller wraps it in its invalid-arguments text.
Result<ScaleEntry> scale_from_json(const nlohmann::json& j);
// One entry as a JSON object, keys in field order, `unit_hint` only when present.
nlohmann::ordered_json scale_to_json(const ScaleEntry& s);
// The list as one compact JSON array in list order.
std::string scales_to_json(const std::vector<ScaleEntry>& list);

}  // namespace plenwarth
