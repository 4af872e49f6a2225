/*
 * Hashes the camera id into the tap's port range; different ids may share a port.
 */
#include "live/live_tap.hpp"

#include "base/siphash.hpp"

namespace plenwarth::live {

std::uint16_t live_tap_port(std::string_view camera_id) {
    SipHash13 h;
    h.text(camera_id);
    return static_cast<std::uint16_t>(kTapPortBase + h.finish() % kTapPortSpan);
}

}  // namespace plenwarth::live
