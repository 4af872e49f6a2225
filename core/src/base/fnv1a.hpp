#pragma once
// The 64-bit FNV-1a hash of a byte string: a cheap, stable spread of a text
// over 64 bits (file names from paths, capture phases from camera ids). Not
// a digest: never use it where a collision could be forced to harm.
#include <cstdint>
#include <string_view>

namespace plenwarth {

std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace plenwarth
