#pragma once
// Facts about this build of the station program.
#include <string_view>

namespace plenwarth {

// The running version, e.g. "0.1.0".
std::string_view app_version();
// The brand id this build stamps into the configuration.
std::string_view app_brand_id();

}  // namespace plenwarth
