/*
 * Folds each byte in by XOR, then multiplies, wrapping modulo 2^64.
 */
#include "base/fnv1a.hpp"

namespace plenwarth {

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace plenwarth
