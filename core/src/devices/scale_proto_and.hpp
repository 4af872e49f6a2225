#pragma once
// A&D standard format lines: header, comma, sign, 8-byte data, 3-byte unit
// ("ST,+00123.45  g"). Framed by the line framer.
#include "devices/scale_protocols.hpp"

namespace plenwarth::scale_proto_and {

ScaleParse parse_and(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace plenwarth::scale_proto_and
