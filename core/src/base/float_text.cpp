/*
 * Converts floating-point values to text and back with std::to_chars and std::from_chars, which
 * ignore the locale, so the decimal separator is a point everywhere.
 */
#include "base/float_text.hpp"

#include <charconv>
#include <cmath>

namespace plenwarth {
namespace {
template <class F>
std::string shortest(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // A double's shortest form takes at most 24 characters ("-2.2250738585072014e-308"), so the
    // conversion cannot run out of room.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}
}  // namespace

std::string shortest_f64(double v) { return shortest(v); }

std::string shortest_f64_fixed(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest fixed form of a double: sign, "0.", 323 zeros and 17 digits,
    // or 309 integer digits.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}
std::string shortest_f32(float v) { return shortest(v); }

double widen_f32(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    return parse_f64(shortest_f32(v)).value_or(static_cast<double>(v));
}

std::optional<double> parse_f64(std::string_view text) {
    double out = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    // Both tests are needed: "1.5x" converts but stops at the x, while "1e999" is consumed whole
    // yet is out of range.
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

}  // namespace plenwarth
