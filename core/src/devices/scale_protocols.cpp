/*
 * Holds the table of scale protocols and the number and unit helpers their parsers share. A code
 * is looked up in the table, and resolve copies the row into a preset, laying a configured scale's
 * line settings over the row's defaults. The parsers call back into the helpers: parse_decimal or
 * scan_number reads the weight, scan_unit finds a unit in free text, and unit_to_grams converts
 * and removes binary rounding noise.
 */
#include "devices/scale_protocols.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "devices/scale_proto_and.hpp"
#include "devices/scale_proto_cas.hpp"
#include "devices/scale_proto_generic.hpp"
#include "devices/scale_proto_nci.hpp"
#include "devices/scale_proto_toledo.hpp"

namespace plenwarth {

const rec::Schema<ScalePresetInfo>& ScalePresetInfo::schema() {
    using S = ScalePresetInfo;
    // Built on the first call and shared from then on; the language makes that first call
    // thread-safe.
    static const rec::Schema<S> s{"ScalePresetInfo",
                                  {
                                      rec::required("code", &S::code),
                                      rec::required("name_key", &S::name_key),
                                      rec::required("baud", &S::baud),
                                      rec::required("data_bits", &S::data_bits),
                                      rec::required("parity", &S::parity),
                                      rec::required("stop_bits", &S::stop_bits),
                                      rec::required("poll", &S::poll),
                                  }};
    return s;
}

namespace scale_protocols {
namespace {

// preset_by_code refers to rows by position, so a new row belongs at the end unless the indexes
// there change too. A row that stops early leaves the remaining fields at PresetDef's defaults.
// Toledo has no frame end byte because its framer finds the start of a frame by itself.
constexpr std::array<PresetDef, 5> kPresets{{
    {"generic_ascii", "scale.proto.generic_ascii", "none", scale_proto_generic::line_framer,
     scale_proto_generic::parse_generic,
     "generic ASCII lines, including continuous lab balance output", std::nullopt, 0, 9600, 8, 1,
     '\n', false},
    {"toledo_continuous", "scale.proto.toledo_continuous", "even",
     scale_proto_toledo::toledo_framer, scale_proto_toledo::parse_toledo,
     "Toledo IND131/331 standard continuous output", std::nullopt, 0, 9600, 7, 1, std::nullopt},
    {"nci", "scale.proto.nci", "none", scale_proto_nci::nci_framer, scale_proto_nci::parse_nci,
     "NCI protocol (W request, framed reply)", std::string_view("W\r", 2), 300, 9600, 8, 1, '\x03'},
    {"cas", "scale.proto.cas", "none", scale_proto_cas::cas_framer, scale_proto_cas::parse_cas,
     "CAS HB/HBI and PDN manuals, CAS-22 format", std::nullopt, 0, 9600, 8, 1},
    {"and_stream", "scale.proto.and_stream", "even", scale_proto_generic::line_framer,
     scale_proto_and::parse_and, "A&D GX-A/GF-A standard format", std::nullopt, 0, 9600, 7, 1},
}};

// ASCII ranges rather than isalpha and isdigit, whose answer can depend on the locale.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The result points into the static table and stays valid for the whole run; null means an unknown
// code. An empty code selects the generic row, and "custom_ascii" shares that row.
const PresetDef* preset_by_code(std::string_view code) {
    std::string_view c = trim(code);
    if (c.empty() || c == "generic_ascii" || c == "custom_ascii") return &kPresets[0];
    if (c == "toledo_continuous") return &kPresets[1];
    if (c == "nci") return &kPresets[2];
    if (c == "cas" || c == "cas_continuous") return &kPresets[3];
    if (c == "and_stream") return &kPresets[4];
    return nullptr;
}

std::optional<ResolvedScalePreset> resolve(std::string_view code, const ScaleSettings* entry) {
    const PresetDef* def = preset_by_code(code);
    if (!def) return std::nullopt;
    ResolvedScalePreset p;
    p.code = def->code;
    p.name_key = def->name_key;
    p.parity = def->parity;
    p.framer = def->framer;
    p.parser = def->parser;
    if (def->poll_request)
        p.poll = ScalePoll{std::string(*def->poll_request), def->poll_interval_ms};
    p.baud = def->baud;
    p.data_bits = def->data_bits;
    p.stop_bits = def->stop_bits;
    p.frame_end = def->frame_end;
    p.whole_by_shape = def->whole_by_shape;
    // A configured scale replaces all four line settings at once, not just those that differ.
    // Framer, parser, polling and frame end still come from the table.
    if (entry) {
        p.baud = entry->baud;
        p.data_bits = entry->data_bits;
        p.parity = entry->parity;
        p.stop_bits = entry->stop_bits;
        p.unit_hint = entry->unit_hint;
    }
    return p;
}

ResolvedScalePreset resolve_custom(const ScaleSettings& entry) {
    // The dereference relies on "generic_ascii" being a known code. The name is then put back,
    // since the shared row calls itself generic.
    ResolvedScalePreset p = *resolve("generic_ascii", &entry);
    p.code = "custom_ascii";
    p.name_key = "scale.proto.custom_ascii";
    return p;
}

std::vector<ScalePresetInfo> preset_catalog() {
    std::vector<ScalePresetInfo> out;
    for (const PresetDef& d : kPresets) {
        out.push_back({std::string(d.code), std::string(d.name_key), std::string(d.parity), d.baud,
                       d.data_bits, d.stop_bits, d.poll_request.has_value()});
    }
    // This entry has no row of its own; its line settings repeat those of the generic row and have
    // to be changed along with them.
    out.push_back({"custom_ascii", "scale.proto.custom_ascii", "none", 9600, 8, 1, false});
    return out;
}

// The whole text must be one plain decimal: an optional sign, digits and at most one point.
// "+001.234" gives 1.234, while "1e5", "1,5" and inner spaces are refused, as are texts without a
// digit.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    bool digit = false;
    bool point = false;
    for (char c : body) {
        if (ascii_digit(static_cast<unsigned char>(c))) {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    // The sign was taken off above and is applied to the result.
    auto v = parse_f64(body);
    if (!v) return std::nullopt;  // out of range
    return negative ? -*v : *v;
}

// Returns the first number at or after `start` and the index just past it, which callers use to
// look for the unit. In "ST,GS,+1.250kg" the number begins at index 6 and ends before the 'k',
// giving 1.25 and 12.
std::optional<std::pair<double, std::size_t>> scan_number(std::string_view text,
                                                          std::size_t start) {
    std::size_t i = start;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        bool starts = ascii_digit(c);
        // A sign or point opens a number only when a digit or point follows, so a lone dash in the
        // text is passed over.
        if (!starts && (c == '+' || c == '-' || c == '.') && i + 1 < n)
            starts = ascii_digit(byte(i + 1)) || byte(i + 1) == '.';
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t begin = i;
        std::size_t run = i;
        if (byte(run) == '+' || byte(run) == '-') ++run;
        bool point = false;
        bool digit = false;
        std::size_t end = run;
        while (end < n) {
            unsigned char d = byte(end);
            if (ascii_digit(d)) {
                digit = true;
            } else if (d == '.' && !point) {
                // A second point ends the run: "1.2.3" gives 1.2.
                point = true;
            } else {
                break;
            }
            ++end;
        }
        if (digit) {
            if (auto v = parse_decimal(text.substr(begin, end - begin))) return std::pair{*v, end};
        }
        // A run without digits, or one out of range, is skipped whole and the search goes on
        // behind it.
        i = end > i ? end : i + 1;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> scan_unit(std::string_view text,
                                                             std::size_t start) {
    std::string lower = to_lower_ascii(text);
    const std::size_t n = lower.size();
    // A unit must not run on into another letter, so the 'g' of "gross" is not taken for grams.
    auto free_after = [&](std::size_t k) {
        return k >= n || !ascii_letter(static_cast<unsigned char>(lower[k]));
    };
    std::size_t i = start;
    while (i < n) {
        // Going left to right with the two-letter units first, the 'k' of "kg" matches before its
        // 'g' could be read as grams.
        for (std::string_view u : {"kg", "mg", "lb", "oz"}) {
            if (lower.compare(i, 2, u) == 0 && free_after(i + 2))
                return std::pair{std::string(u), i + 2};
        }
        if ((lower[i] == 't' || lower[i] == 'g') && free_after(i + 1))
            return std::pair{std::string(1, lower[i]), i + 1};
        i += utf8::decode(lower, i).len;
    }
    return std::nullopt;
}

// Rounds a converted weight to the decimals it can really have: those of the value as displayed
// plus those the factor adds. For 1.005 kg the binary product can land just beside 1005; the text
// has 3 places, the factor takes away 3, and rounding to 0 places gives 1005. For 1.2345 kg one
// place remains, giving 1234.5.
double grams_at_resolution(double grams, double value, int factor_places) {
    if (!std::isfinite(grams) || !std::isfinite(value)) return grams;
    // The shortest text that reads back as the same double shows the decimals without binary
    // noise; trailing zeros the scale sent are gone by then.
    const std::string text = shortest_f64_fixed(value);
    const std::size_t point = text.find('.');
    const int value_places =
        point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
    const int places = std::max(0, value_places + factor_places);
    // Past 15 places the rounding would be finer than a double's reliable decimal digits, so the
    // product stays as it is.
    if (places > 15) return grams;
    const double scale = std::pow(10.0, places);
    const double steps = std::round(grams * scale);
    if (std::fabs(steps) >= 9007199254740992.0) return grams;  // 2^53: no finer than a double
    return steps / scale;
}

// Unknown and empty units give nothing, which the parsers report as an error. The last argument of
// each call must match its factor: 453.59237 has 5 decimals, 28.349523125 has 9, and multiplying
// by 1000 moves the point by 3, hence -3. Too small a figure would round away real digits. Grams
// need no factor and pass through untouched.
std::optional<double> unit_to_grams(std::string_view unit, double value) {
    std::string u = to_lower_ascii(trim(unit));
    if (u == "g") return value;
    if (u == "t") return grams_at_resolution(value * 1'000'000.0, value, -6);
    if (u == "mg") return grams_at_resolution(value / 1000.0, value, 3);
    if (u == "kg") return grams_at_resolution(value * 1000.0, value, -3);
    if (u == "lb" || u == "lbs") return grams_at_resolution(value * 453.59237, value, 5);
    if (u == "oz") return grams_at_resolution(value * 28.349523125, value, 9);
    return std::nullopt;
}

}  // namespace scale_protocols
}  // namespace plenwarth
