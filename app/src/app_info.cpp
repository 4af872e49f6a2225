/*
 * Hands out the version and brand id fixed at compile time.
 */
#include "app_info.hpp"

namespace plenwarth {

std::string_view app_version() { return PLENWARTH_VERSION; }
std::string_view app_brand_id() { return PLENWARTH_BRAND_ID; }

}  // namespace plenwarth
