#pragma once
// Small text helpers shared across the station.
#include <string>
#include <string_view>

namespace plenwarth {

bool is_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace plenwarth
