#pragma once
// How a failed data-service call failed, read from SbClient's error texts.
#include <string_view>

namespace plenwarth::cloud {

// Whether the service gave no usable answer (no connection, a time-out, a
// reply cut short), as against an answer that refused the request. Upload
// passes stop at such a failure instead of letting every remaining entry
// wait out its own time-out.
bool is_transport_failure(std::string_view error);

}  // namespace plenwarth::cloud
