#pragma once
// Toledo standard continuous output: STX, SWA, SWB, SWC, 6 weight digits,
// 6 tare digits, CR, optional checksum byte.
#include "devices/scale_protocols.hpp"

namespace plenwarth::scale_proto_toledo {

// Resynchronises one byte at a time until STX with CR at byte 16.
std::optional<ScaleFrame> toledo_framer(std::string_view buffer);

ScaleParse parse_toledo(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace plenwarth::scale_proto_toledo
