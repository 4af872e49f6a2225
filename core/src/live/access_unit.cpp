#include "live/access_unit.hpp"

namespace plenwarth::live {

bool annex_b_has_idr(std::span<const std::uint8_t> bytes) {
    // Each NAL unit's first byte follows a 00 00 01 (3- or 4-byte start codes alike).
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if ((bytes[i + 3] & 0x1F) == 5) return true;
            i += 2;
        }
    }
    return false;
}

}  // namespace plenwarth::live
