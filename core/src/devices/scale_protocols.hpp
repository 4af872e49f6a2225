#pragma once
// Serial scale line protocols: the presets, how a configured scale's protocol
// name resolves to one, and the helpers the vendor parsers share.
//
// A framer cuts the receive buffer (every byte received and not yet consumed)
// into frames; a parser turns one frame into a reading. Every function here is
// pure and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/device_records.hpp"

namespace plenwarth {

// What the scale layer needs of one configured scale. The configuration's
// scale entry has these fields under the same names; fill this from it with
// scale_settings_from().
struct ScaleSettings {
    std::string device_id;  // "scale:..." or "scale-ser:..."
    std::string family;     // exactly "hid": USB-HID scale; anything else: serial
    std::string protocol;   // preset code, trimmed before lookup; may be empty
    std::string port;       // serial port name
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::string parity = "none";
    std::uint8_t stop_bits = 1;
    std::optional<std::string> unit_hint;  // unit of generic lines that carry none
};

// Copies the scale fields of any record that has them by these names (the
// configured scale entry).
template <class Entry>
ScaleSettings scale_settings_from(const Entry& e) {
    ScaleSettings s;
    s.device_id = e.device_id;
    s.family = e.family;
    s.protocol = e.protocol;
    s.port = e.port;
    s.baud = e.baud;
    s.data_bits = e.data_bits;
    s.parity = e.parity;
    s.stop_bits = e.stop_bits;
    s.unit_hint = e.unit_hint;
    return s;
}

// One frame cut from the receive buffer; `consumed` bytes leave its front.
struct ScaleFrame {
    std::string bytes;  // may be empty: skipped by the reader
    std::size_t consumed = 0;
    // The framer gave up waiting for a frame end and let the bytes go: the
    // reader does not parse them and is out of step with the frames after.
    bool flushed = false;
};

// What a parser made of one frame.
struct ScaleParse {
    enum class Kind { Reading, NoReading, Overload, Error };
    Kind kind = Kind::NoReading;
    ScaleReading reading;  // Kind::Reading
    std::string error;     // Kind::Error: the operator text

    static ScaleParse of(ScaleReading r) { return {Kind::Reading, std::move(r), {}}; }
    static ScaleParse none() { return {Kind::NoReading, {}, {}}; }
    static ScaleParse overload() { return {Kind::Overload, {}, {}}; }
    static ScaleParse err(std::string text) { return {Kind::Error, {}, std::move(text)}; }
};

// Nothing: more bytes are needed.
using ScaleFramer = std::optional<ScaleFrame> (*)(std::string_view buffer);
using ScaleParser = ScaleParse (*)(std::string_view frame,
                                   const std::optional<std::string>& unit_hint);

// A static preset definition.
struct PresetDef {
    std::string_view code;
    std::string_view name_key;  // key of the front end's dictionary
    std::string_view parity;    // default parity
    ScaleFramer framer;
    ScaleParser parser;
    std::string_view reference;  // the device manual the format follows
    std::optional<std::string_view> poll_request;
    std::uint64_t poll_interval_ms = 0;
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    // The byte that ends every frame: a reader out of step (after an open, a
    // read error or a flush) drops the bytes up to and including it before it
    // frames again. Nothing: the framer finds frame starts itself.
    std::optional<char> frame_end = '\n';
    // The parser refuses a frame that lacks the protocol's fixed shape (a
    // header, a field layout), so a frame it reads is a whole one, never the
    // tail of one. False for free-form lines ("34kg" reads as a weight).
    bool whole_by_shape = true;
};

// A poll request with its period.
struct ScalePoll {
    std::string request;
    std::uint64_t interval_ms = 0;
};

// The preset as used for one open scale.
struct ResolvedScalePreset {
    std::string code;
    std::string parity;
    std::optional<std::string> unit_hint;
    std::string name_key;
    ScaleFramer framer = nullptr;
    ScaleParser parser = nullptr;
    std::optional<ScalePoll> poll;
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    std::optional<char> frame_end = '\n';  // as PresetDef::frame_end
    bool whole_by_shape = true;            // as PresetDef::whole_by_shape
};

// Catalog view of a preset, for the protocol picker.
struct ScalePresetInfo {
    std::string code;
    std::string name_key;
    std::string parity;
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    bool poll = false;

    bool operator==(const ScalePresetInfo&) const = default;
    // Keys in this order: code, name_key, baud, data_bits, parity, stop_bits, poll.
    static const rec::Schema<ScalePresetInfo>& schema();
};

namespace scale_protocols {

// The preset of a protocol code (trimmed, case-sensitive): "generic_ascii", ""
// and "custom_ascii" give the generic preset, "cas_continuous" gives CAS.
const PresetDef* preset_by_code(std::string_view code);

// The preset for `code`, with the line settings and unit hint of `entry` when
// given (the entry's settings always win). Nothing for an unknown code.
std::optional<ResolvedScalePreset> resolve(std::string_view code,
                                           const ScaleSettings* entry = nullptr);

// The generic preset under the code "custom_ascii".
ResolvedScalePreset resolve_custom(const ScaleSettings& entry);

// The six catalog entries in picker order (custom_ascii last).
std::vector<ScalePresetInfo> preset_catalog();

// First decimal number at or after `start`: its value and the index after it.
std::optional<std::pair<double, std::size_t>> scan_number(std::string_view text, std::size_t start);

// First unit ("kg", "mg", "lb", "oz", "t", "g"; lower case) at or after `start`
// that is not followed by an ASCII letter, and the index after it.
std::optional<std::pair<std::string, std::size_t>> scan_unit(std::string_view text,
                                                             std::size_t start);

// `value` in `unit` as grams, at the reading's resolution: rounded to the
// decimals of the exact product of `value` (as many decimals as its shortest
// text) and the unit's factor, so 64.121 kg is 64121 g, not
// 64120.99999999999. Nothing for a unit it does not know.
std::optional<double> unit_to_grams(std::string_view unit, double value);

// `grams`, computed from `value` times a factor with `factor_places`
// decimals (3 for 453.592, -3 for 1000), rounded to the decimals of the exact
// product. Unchanged when a double cannot hold that many.
double grams_at_resolution(double grams, double value, int factor_places);

// A whole decimal text: optional sign, digits with at most one point, at least
// one digit ("12", "-3.5", ".5", "7.", "+001.234"). No exponents, no inf/nan.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace scale_protocols
}  // namespace plenwarth
