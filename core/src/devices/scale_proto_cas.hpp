#pragma once
// CAS: the fixed 22-byte record "ST,GS,1,0,+001.234kg" CR LF, or any
// "status,mode,...data unit" line.
#include "devices/scale_protocols.hpp"

namespace plenwarth::scale_proto_cas {

// A 22-byte record when the buffer starts with one; else the line framer.
std::optional<ScaleFrame> cas_framer(std::string_view buffer);

ScaleParse parse_cas(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace plenwarth::scale_proto_cas
