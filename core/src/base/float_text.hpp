#pragma once
// Shortest decimal text that reads back to the same floating-point value.
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {

// Shortest round-trip text of a double ("0.55", "1e+20", "10"). "NaN", "inf", "-inf" for the
// specials.
std::string shortest_f64(double v);
// The same digits written without an exponent ("0.5", "3", "100000000000000000000",
// "0.000001"). "NaN", "inf", "-inf" for the specials.
std::string shortest_f64_fixed(double v);
// Shortest round-trip text of a float at float precision ("0.1" for 0.1f).
std::string shortest_f32(float v);
// Widens a float by its shortest text, so 0.1f becomes 0.1 rather than 0.10000000149011612.
double widen_f32(float v);
// Parses a whole decimal floating-point text; nothing unless every byte is used.
std::optional<double> parse_f64(std::string_view text);

}  // namespace plenwarth
