#pragma once
// NCI: the station polls "W" CR; the scale answers LF, weight line, CR, LF,
// status bytes, CR, ETX.
#include "devices/scale_protocols.hpp"

namespace plenwarth::scale_proto_nci {

// Frames end at ETX (excluded); 512+ bytes without ETX are dropped (an empty
// frame marked `flushed`).
std::optional<ScaleFrame> nci_framer(std::string_view buffer);

// A frame that does not start with LF is refused (the tail of a reply).

ScaleParse parse_nci(std::string_view frame, const std::optional<std::string>& unit_hint);

}  // namespace plenwarth::scale_proto_nci
