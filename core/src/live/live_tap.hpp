#pragma once
// The local tap of a camera in direct-mode live viewing: while a camera
// records, the recorder's video tool also serves an MPEG-TS copy of it on a
// listening TCP socket of 127.0.0.1 whose port follows from the camera id
// alone, so the recorder (which listens) and the live feed (which connects)
// agree without talking to each other.
#include <cstdint>
#include <string_view>

namespace plenwarth::live {

inline constexpr std::uint16_t kTapPortBase = 49152;
inline constexpr std::uint16_t kTapPortSpan = 2000;  // ports 49152 to 51151

// 49152 plus (SipHash-1-3, zero key, of the id's bytes and one 0xFF byte)
// modulo 2000. Pure; the empty id is valid ("cam1" gives 51066).
std::uint16_t live_tap_port(std::string_view camera_id);

}  // namespace plenwarth::live
