#pragma once
// The measurement record and what goes with it. So far: the operator text of
// a reject reason code.
#include <string>
#include <string_view>

namespace plenwarth::dimensioning {

// The text for a `reject_reason` code of the sidecar or of the dual route
// (matched exactly); a general retry text for any other code, "" included.
std::string reject_message(std::string_view code);

}  // namespace plenwarth::dimensioning
