/*
 * Checks how the standalone section of the config is read from TOML, written back and given its
 * defaults. SaDoc binds StandaloneSection to the key "standalone", and the tests go through it
 * with read and test::write_section, so a section is handled without a whole HubConfig. Reading
 * checks types and integer ranges but stores an odd throttle value unchanged;
 * heartbeat_throttle_minutes() turns it into a usable period later.
 */
#include "config/pv_standalone_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using test::error_message;
using SaDoc = test::Doc<StandaloneSection, "standalone">;

Result<StandaloneSection> read(std::string_view toml) { return test::read_section<SaDoc>(toml); }

// Optional members that are absent get no key, while empty strings are still written. That is why
// a default section has exactly these six keys and no line for api_base or the throttle.
TEST(StandaloneSection, AbsentTableReadsAsDefaultAndWritesSixKeys) {
    auto s = read("");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, StandaloneSection{});
    EXPECT_FALSE(s->enabled);
    EXPECT_EQ(s->scan_timing_mode, "seal_scan");
    EXPECT_EQ(s->lan_retrieval_port, 18444);
    EXPECT_EQ(s->api_base, std::nullopt);
    EXPECT_EQ(s->heartbeat_db_throttle_minutes, std::nullopt);
    EXPECT_EQ(test::write_section<SaDoc>(*s),
              "[standalone]\n"
              "enabled = false\n"
              "supabase_url = \"\"\n"
              "supabase_anon_key = \"\"\n"
              "station_name = \"\"\n"
              "scan_timing_mode = \"seal_scan\"\n"
              "lan_retrieval_port = 18444\n");
}

// The array form fills members in order, and enabled comes first, so [true] means the same as the
// two table forms.
TEST(StandaloneSection, MissingKeysTakeTheirDefaults) {
    for (const char* text : {"[standalone]\nenabled = true\n", "standalone = { enabled = true }\n",
                             "standalone = [true]\n"}) {
        auto s = read(text);
        ASSERT_TRUE(s) << text << s.error();
        StandaloneSection want;
        want.enabled = true;
        EXPECT_EQ(*s, want) << text;
    }
}

// The port must fit 16 bits, so 0 and 65535 pass while -1 and 70000 are refused as type errors.
// Numbers are not converted to booleans or strings. A throttle of -3 is accepted here, and the
// misspelt station_nmae key is ignored without an error.
TEST(StandaloneSection, ReadingRules) {
    struct Case {
        const char* toml;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"[standalone]\nlan_retrieval_port = 70000\n",
         "invalid type: integer `70000`, expected u16"},
        {"[standalone]\nlan_retrieval_port = -1\n", "invalid type: integer `-1`, expected u16"},
        {"[standalone]\nlan_retrieval_port = \"18444\"\n",
         "invalid type: string \"18444\", expected u16"},
        {"[standalone]\nlan_retrieval_port = 0\n", nullptr},
        {"[standalone]\nlan_retrieval_port = 65535\n", nullptr},
        {"[standalone]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"[standalone]\nheartbeat_db_throttle_minutes = -3\n", nullptr},
        {"[standalone]\nheartbeat_db_throttle_minutes = 1.5\n",
         "invalid type: floating point `1.5`, expected i64"},
        {"[standalone]\nhub_row_id = 42\n", "invalid type: integer `42`, expected a string"},
        {"[standalone]\norganization_id = 2024-01-01T00:00:00Z\n",
         "invalid type: datetime `2024-01-01T00:00:00Z`, expected a string"},
        // The section holds the anon key: a lone value in its place is not quoted.
        {"standalone = 1\n", "invalid type: an integer, expected struct StandaloneSection"},
        {"[standalone]\nstation_nmae = \"typo\"\nsupabase_url = \"https://x\"\n", nullptr},
    };
    for (const auto& c : cases) {
        auto s = read(c.toml);
        if (c.message == nullptr) {
            EXPECT_TRUE(s) << c.toml << s.error();
        } else {
            ASSERT_FALSE(s) << c.toml;
            EXPECT_EQ(error_message(s.error()), c.message) << c.toml;
        }
    }
    // Stands outside the table because only the refusal is checked here, not its wording.
    EXPECT_FALSE(read("[standalone]\nenabled = true\nenabled = false\n")) << "duplicate key";
}

// With the optional members set, their keys appear at their places in member order, api_base
// before station_name for instance. The non-ASCII name is written unescaped, and a second write
// must give identical text.
TEST(StandaloneSection, FullSectionRoundTripsExactly) {
    StandaloneSection s;
    s.enabled = true;
    s.supabase_url = "https://data.example.test";
    s.supabase_anon_key = "anon-key";
    s.api_base = "https://api.example.test";
    s.station_name = "打包台 3";
    s.scan_timing_mode = "scan_seal";
    s.lan_retrieval_port = 19000;
    s.organization_id = "org-1";
    s.hub_row_id = "row-9";
    s.device_token_hash = std::string(64, 'a');
    s.heartbeat_db_throttle_minutes = -3;
    const std::string expected =
        "[standalone]\n"
        "enabled = true\n"
        "supabase_url = \"https://data.example.test\"\n"
        "supabase_anon_key = \"anon-key\"\n"
        "api_base = \"https://api.example.test\"\n"
        "station_name = \"打包台 3\"\n"
        "scan_timing_mode = \"scan_seal\"\n"
        "lan_retrieval_port = 19000\n"
        "organization_id = \"org-1\"\n"
        "hub_row_id = \"row-9\"\n"
        "device_token_hash = \"" +
        std::string(64, 'a') +
        "\"\n"
        "heartbeat_db_throttle_minutes = -3\n";
    std::string text = test::write_section<SaDoc>(s);
    EXPECT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(test::write_section<SaDoc>(*back), text);
}

// Values outside 1 to kMaxThrottleMinutes give 5 and are not clamped to the nearest limit: 12
// stays 12, but 0, -3 and kMaxThrottleMinutes + 1 all become 5. The upper limit keeps the period,
// counted in milliseconds, within its integer type.
TEST(StandaloneSection, HeartbeatThrottleFallsBackToFiveMinutes) {
    struct Case {
        const char* why;
        std::optional<std::int64_t> stored;
        std::int64_t minutes;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 5},
        {"zero", 0, 5},
        {"negative", -3, 5},
        {"a stored cloud value", 12, 12},
        {"one minute", 1, 1},
        {"the longest period a millisecond count holds", kMaxThrottleMinutes, kMaxThrottleMinutes},
        {"one minute longer cannot be a period", kMaxThrottleMinutes + 1, 5},
        {"the largest 64-bit value", std::numeric_limits<std::int64_t>::max(), 5},
    };
    for (const auto& c : cases) {
        StandaloneSection s;
        s.heartbeat_db_throttle_minutes = c.stored;
        EXPECT_EQ(s.heartbeat_throttle_minutes(), c.minutes) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth
