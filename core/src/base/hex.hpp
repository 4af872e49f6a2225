#pragma once
// Lowercase hexadecimal text: two digits per byte, high digit first, nothing between pairs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts upper and lower case digits; nothing for odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace plenwarth
