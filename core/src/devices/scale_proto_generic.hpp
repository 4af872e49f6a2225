#pragma once
// Generic ASCII weight lines ("ST,GS,+  1.250kg", "  12.5  "), one per LF.
#include "devices/scale_protocols.hpp"

namespace plenwarth::scale_proto_generic {

// Frames end at LF (trailing CRs dropped); 512+ bytes without LF are flushed
// as one frame, marked `flushed`.
std::optional<ScaleFrame> line_framer(std::string_view buffer);

// "OL" is overload; else the first number, with the unit after it or the
// unit hint (else "kg"); stable when the line starts with "ST".
ScaleParse parse_generic(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace plenwarth::scale_proto_generic
