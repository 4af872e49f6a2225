#pragma once
// Small text helpers shared across the station.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

bool is_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Whether any code point of the text is Unicode white space (the set trim() removes).
bool contains_white_space(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
// The lines of a text, cut at "\n", each without a trailing "\r"; none for an empty text.
std::vector<std::string_view> split_lines(std::string_view text);
// The words of a line, cut at runs of ASCII white space (space, tab, CR, LF, FF, VT).
std::vector<std::string_view> split_ascii_whitespace(std::string_view line);
// A whole unsigned decimal number, a leading "+" accepted; nothing for any other text
// or a value beyond 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s);

}  // namespace plenwarth
