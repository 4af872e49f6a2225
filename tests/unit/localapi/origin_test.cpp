// Origins of requests and the brands of origins.
#include "localapi/origin.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

// The result holds one of three outcomes: an origin string, OriginMismatch when both inputs are
// present but differ, or std::monostate when both are absent.
TEST(EffectiveOrigin, ConnectionOriginWinsAndMismatchIsRefused) {
    using O = std::optional<std::string>;
    EXPECT_EQ(effective_origin(O("https://a.example"), O()),
              EffectiveOrigin(std::string("https://a.example")));
    EXPECT_EQ(effective_origin(O("https://a.example"), O("https://a.example")),
              EffectiveOrigin(std::string("https://a.example")));
    // Origins are compared exactly, so one capital letter in the host is enough for a mismatch,
    // whereas brand_for_origin ignores case.
    EXPECT_EQ(effective_origin(O("https://a.example"), O("https://A.example")),
              EffectiveOrigin(OriginMismatch{}));
    EXPECT_EQ(effective_origin(O(), O("https://b.example")),
              EffectiveOrigin(std::string("https://b.example")));
    // Having no origin at all stays distinct from a conflict, so callers can treat the two
    // differently.
    EXPECT_EQ(effective_origin(O(), O()), EffectiveOrigin(std::monostate{}));
}

TEST(BrandForOrigin, HostRulesTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://trevolan.example", "trevolan"},
        {"https://app.trevolan.example", "trevolan"},
        {"https://wms.slatewing.example:8443/path?q#f", "slatewing"},
        {"https://deep.sub.fennistock.example", "fennistock"},
        {"http://zorvella.example:80", "zorvella"},
        {"HTTPS://APP.ZORVELLA.EXAMPLE", "zorvella"},
        {"app.trevolan.example", "trevolan"},           // no scheme: a bare host
        {"https://nottrevolan.example", std::nullopt},  // no dot before the domain
        {"https://trevolan.example.evil.test", std::nullopt},
        {"https://morvanta.example", std::nullopt},  // not one of the four page brands
        {"https://", std::nullopt},
        {"", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://x.test://app.slatewing.example", std::nullopt},  // host cut at the next "://"
    };
    // EXPECT_EQ lets the remaining rows run after a failure, and the streamed origin tells which
    // row failed.
    for (const auto& [origin, brand] : cases) EXPECT_EQ(brand_for_origin(origin), brand) << origin;
}

}  // namespace
}  // namespace plenwarth
