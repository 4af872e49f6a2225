/*
 * Splits a byte stream into lines and reads a weight from loosely formatted text. The framer only
 * looks for LF; the parser checks for overload, then takes the first number, and looks for a unit
 * from the end of that number on. Other protocols reuse the framer with parsers of their own.
 */
#include "devices/scale_proto_generic.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::scale_proto_generic {

namespace sp = scale_protocols;

namespace {
constexpr std::size_t kFlushBytes = 512;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

std::optional<ScaleFrame> line_framer(std::string_view buffer) {
    std::size_t lf = buffer.find('\n');
    if (lf != std::string_view::npos) {
        std::string_view line = buffer.substr(0, lf);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Consumes the LF too, so even a blank line makes progress; it comes out as an empty
        // frame.
        return ScaleFrame{std::string(line), lf + 1};
    }
    // Exactly 512 bytes still wait; one more gives up the whole buffer, which keeps a stream
    // without LF from growing it further.
    if (buffer.size() > kFlushBytes) return ScaleFrame{std::string(buffer), buffer.size(), true};
    return std::nullopt;
}

ScaleParse parse_generic(std::string_view frame, const std::optional<std::string>& unit_hint) {
    std::string decoded = lossy_utf8(frame);
    std::string_view text = trim(decoded);
    if (text.empty()) return ScaleParse::none();

    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A digit right after "OL" rules out overload, so such a line goes on to the number search.
    if (starts_with(upper, "OL") && (upper.size() == 2 || !(upper[2] >= '0' && upper[2] <= '9')))
        return ScaleParse::overload();

    auto number = sp::scan_number(text, 0);
    if (!number) return ScaleParse::err(fmt::format("行内没有数字：{}", text));
    auto [value, end] = *number;

    ScaleReading r;
    // A line without a status word, such as "12.5", counts as not stable.
    r.stable = starts_with(upper, "ST");
    if (auto unit = sp::scan_unit(text, end)) {
        auto grams = sp::unit_to_grams(unit->first, value);
        if (!grams) return ScaleParse::err(fmt::format("单位无法换算：{}", unit->first));
        r.weight_g = *grams;
        r.unit = unit->first;
        return ScaleParse::of(std::move(r));
    }
    std::string fixed = unit_hint.value_or("kg");
    auto grams = sp::unit_to_grams(fixed, value);
    if (!grams) return ScaleParse::err(fmt::format("固定单位无法换算：{}", fixed));
    r.weight_g = *grams;
    r.unit = std::move(fixed);
    return ScaleParse::of(std::move(r));
}

}  // namespace plenwarth::scale_proto_generic
