// The build's facts come from the CMake settings, through the one generated source.
#include "base/build_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/brand_domains.hpp"

namespace plenwarth {
namespace {

// The project version and brand settings as CMake saw them, given to the tests
// only: the station reads them through build_info alone.
TEST(BuildInfo, CarriesTheProjectVersionAndBrandSettings) {
    EXPECT_EQ(std::string(build_version()), PLENWARTH_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::string(build_brand_id()), PLENWARTH_TEST_BRAND_ID);
    EXPECT_EQ(std::string(build_domains().trevolan), PLENWARTH_TEST_DOMAIN_TREVOLAN);
    EXPECT_EQ(std::string(build_default_machine_api_base()),
              std::string("https://wms.") + PLENWARTH_TEST_DOMAIN_TREVOLAN);
    // The brand table reads the same values.
    EXPECT_EQ(brand_domain("trevolan"), build_domains().trevolan);
    EXPECT_EQ(brand_domain("morvanta"), build_domains().morvanta);
    EXPECT_EQ(default_machine_api_base(), build_default_machine_api_base());
}

}  // namespace
}  // namespace plenwarth
