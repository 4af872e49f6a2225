/*
 * Checks how the [vision] settings are read, refused and written, going through HubConfig as a
 * whole. Accepted texts pass from_toml and are compared with an expected VisionSection, then go
 * through to_toml and from_toml again, so reader and writer must agree. Refused texts are matched
 * on part of the error. The last test pins the written text, which table_text cuts out of the full
 * output.
 */
#include "config/vision_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::HasSubstr;

// Expected values stand in the order enabled, ring_seconds, segment_seconds, dev_sources_enabled,
// and the array form fills them in that order. Elements left out keep their defaults, so [true]
// gives {true, 600, 60, false}.
TEST(VisionSection, ReadsEveryAcceptedForm) {
    struct Case {
        const char* name;
        const char* toml;
        VisionSection expected;
    } cases[] = {
        {"absent table gives the defaults", "", {false, 600, 60, false}},
        {"only enabled", "[vision]\nenabled = true\n", {true, 600, 60, false}},
        {"negative ring kept", "[vision]\nring_seconds = -5\n", {false, -5, 60, false}},
        {"zero ring kept", "[vision]\nring_seconds = 0\n", {false, 0, 60, false}},
        {"segment zero accepted", "[vision]\nsegment_seconds = 0\n", {false, 600, 0, false}},
        {"segment at u32 max",
         "[vision]\nsegment_seconds = 4294967295\n",
         {false, 600, 4294967295u, false}},
        {"ring at i64 min",
         "[vision]\nring_seconds = -9223372036854775808\n",
         {false, INT64_MIN, 60, false}},
        {"array with one element", "vision = [true]\n", {true, 600, 60, false}},
        {"array with extra element ignored",
         "vision = [true, 900, 30, true, 7]\n",
         {true, 900, 30, true}},
        {"capitalised key ignored", "[vision]\nEnabled = true\n", {false, 600, 60, false}},
        {"dotted keys under the top level",
         "vision.enabled = true\nvision.ring_seconds = 5\n",
         {true, 5, 60, false}},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        // A failure has to end the test here, because cfg-> below needs a value. The streamed
        // cfg.error() is evaluated only when the check fails.
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        EXPECT_EQ(cfg->vision, c.expected) << c.name;
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->vision, c.expected) << c.name << " (after writing)";
    }
}

// segment_seconds must be an integer from 0 to 4294967295; 60.0 is refused although its value is
// whole.
TEST(VisionSection, RefusesWrongTypesAndRanges) {
    struct Case {
        const char* name;
        const char* toml;
        const char* error;
    } cases[] = {
        {"negative segment", "[vision]\nsegment_seconds = -1\n",
         "invalid type: integer `-1`, expected u32"},
        {"segment above u32", "[vision]\nsegment_seconds = 4294967296\n",
         "invalid type: integer `4294967296`, expected u32"},
        {"segment as float", "[vision]\nsegment_seconds = 60.0\n", "expected u32"},
        {"ring as text", "[vision]\nring_seconds = \"600\"\n",
         "invalid type: string \"600\", expected i64"},
        {"flag as integer", "[vision]\ndev_sources_enabled = 1\n", "expected a boolean"},
        {"section as text", "vision = \"on\"\n",
         "invalid type: string \"on\", expected struct VisionSection"},
        {"section as boolean", "vision = true\n", "expected struct VisionSection"},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
    }
}

// Comparing the whole table pins the key order and shows that defaults are written out, not
// omitted.
TEST(VisionSection, AlwaysWritesAllFourKeys) {
    HubConfig cfg;
    EXPECT_EQ(test::table_text(cfg.to_toml(), "[vision]"),
              "[vision]\nenabled = false\nring_seconds = 600\nsegment_seconds = "
              "60\ndev_sources_enabled = false\n");
}

}  // namespace
}  // namespace plenwarth
