/*
 * Pins what HubConfig::from_toml and to_toml do with the [cloud] table. Accepted forms are
 * compared with an expected CloudSection, once after parsing and again after a write. Rejected
 * forms are checked by their message, which must not contain the value of supabase_anon_key. The
 * table and the positional array fill the same fields, so the declaration order of CloudSection
 * matters: the array form and the brace initialisers here both rely on it.
 */
#include "config/cloud_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ReadCase {
    const char* name;
    const char* toml;
    CloudSection expected;
};

// Starts from the defaults and applies the change, so a case names just the fields it is about and
// the rest is checked to be at its default.
CloudSection with(auto change) {
    CloudSection c;
    change(c);
    return c;
}

// Absent and empty are different states for the optional texts, and the difference has to survive
// the writer too. An array may stop early: three values set enabled, supabase_url and
// supabase_anon_key, and the fields after them keep their defaults. Values are taken as text
// without a check of their form.
TEST(CloudSection, ReadsEveryAcceptedForm) {
    const ReadCase cases[] = {
        {"absent table gives the default slot", "format_version = 0\n", CloudSection{}},
        {"only enabled: texts empty, optionals absent", "[cloud]\nenabled = true\n",
         with([](CloudSection& c) { c.enabled = true; })},
        {"empty org_name is present, not absent", "[cloud]\norg_name = \"\"\n",
         with([](CloudSection& c) { c.org_name = ""; })},
        {"key case matters: Enabled is ignored", "[cloud]\nEnabled = true\n", CloudSection{}},
        {"unknown keys ignored", "[cloud]\nregion = 5\nsupabase_url = \"https://a.example\"\n",
         with([](CloudSection& c) { c.supabase_url = "https://a.example"; })},
        {"positional array of three", "cloud = [true, \"https://a.example\", \"k1\"]\n",
         with([](CloudSection& c) {
             c.enabled = true;
             c.supabase_url = "https://a.example";
             c.supabase_anon_key = "k1";
         })},
        {"empty array gives the default slot", "cloud = []\n", CloudSection{}},
        {"inline table", "cloud = { enabled = true, hub_row_id = \"r1\" }\n",
         with([](CloudSection& c) {
             c.enabled = true;
             c.hub_row_id = "r1";
         })},
        {"full positional array",
         "cloud = [false, \"u\", \"k\", \"o\", \"w\", \"h\", \"i\", \"a\", \"on\", \"wn\"]\n",
         with([](CloudSection& c) { c = {false, "u", "k", "o", "w", "h", "i", "a", "on", "wn"}; })},
        {"api_base that no check would pass is kept as is",
         "[cloud]\napi_base = \"ftp://user@evil\"\n",
         with([](CloudSection& c) { c.api_base = "ftp://user@evil"; })},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        EXPECT_EQ(cfg->cloud, c.expected) << c.name;
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->cloud, c.expected) << c.name << " (after writing)";
    }
}

// A wrong value for a single field is quoted in the message, as in integer `7`, but a wrong value
// for the whole section is described by its type alone. The array form goes through the same type
// checks: its second element, 5, fails where supabase_url expects a string.
TEST(CloudSection, RefusesWrongTypes) {
    struct Case {
        const char* name;
        const char* toml;
        const char* error;
    } cases[] = {
        {"enabled as text", "[cloud]\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"section as text", "cloud = \"x\"\n",
         "invalid type: a string, expected struct CloudSection"},
        {"section as number", "cloud = 3\n",
         "invalid type: an integer, expected struct CloudSection"},
        {"optional text as number", "[cloud]\nwarehouse_id = 7\n",
         "invalid type: integer `7`, expected a string"},
        {"wrong element in the array form", "cloud = [true, 5]\n",
         "invalid type: integer `5`, expected a string"},
        {"key given twice", "cloud = { enabled = true, enabled = false }\n", ""},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        // ASSERT ends the test here, so error() below is read only from a parse that failed.
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
    }
}

// Covers three ways the key could get into a message: as the rejected value itself, within a
// source line quoted for another field, and on a line that is not valid TOML. The last two must
// still give the line number, so that the fault can be found.
TEST(CloudSection, ClientKeyNeverShownInErrors) {
    // The key has the wrong type: the error names the type, not the value.
    auto bad_key = HubConfig::from_toml("[cloud]\nsupabase_anon_key = 918273645\n");
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_THAT(bad_key.error(), HasSubstr("invalid type: an integer, expected a string"));
    EXPECT_THAT(bad_key.error(), Not(HasSubstr("918273645")));
    // Another key of the same inline table is wrong: its line holds the key.
    auto same_line =
        HubConfig::from_toml("cloud = { supabase_anon_key = \"sk-live-abc\", enabled = 1 }\n");
    ASSERT_FALSE(same_line.has_value());
    EXPECT_THAT(same_line.error(), HasSubstr("expected a boolean"));
    EXPECT_THAT(same_line.error(), HasSubstr("line 1"));
    EXPECT_THAT(same_line.error(), Not(HasSubstr("sk-live-abc")));
    // A syntax error on the key's line.
    auto syntax = HubConfig::from_toml("[cloud]\nsupabase_anon_key = \"sk-live-abc\" x\n");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_THAT(syntax.error(), HasSubstr("line 2"));
    EXPECT_THAT(syntax.error(), Not(HasSubstr("sk-live-abc")));
}

TEST(CloudSection, ErrorsOnOtherLinesStillQuoteTheLine) {
    auto cfg =
        HubConfig::from_toml("[cloud]\nsupabase_anon_key = \"sk-live-abc\"\nenabled = \"yes\"\n");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error(), HasSubstr("3 | enabled = \"yes\""));
    EXPECT_THAT(cfg.error(), Not(HasSubstr("sk-live-abc")));
}

// The four keys from enabled to organization_id are written even at their defaults; the six
// optional ones appear once they hold a value. The whole table is compared as text, so the order
// of the keys is fixed as well.
TEST(CloudSection, WritesFixedKeysAlwaysAndOptionalsWhenPresent) {
    HubConfig cfg;
    EXPECT_EQ(test::table_text(cfg.to_toml(), "[cloud]"),
              "[cloud]\nenabled = false\nsupabase_url = \"\"\nsupabase_anon_key = "
              "\"\"\norganization_id = \"\"\n");

    // Filled by position in declaration order. The ninth value is org_name: present though empty,
    // so it has to be written, while an absent one would leave no line.
    cfg.cloud = {true,       "https://d.example",   "key", "org", "wh", "row",
                 "intended", "https://api.example", "",    "WH"};
    EXPECT_EQ(test::table_text(cfg.to_toml(), "[cloud]"),
              "[cloud]\nenabled = true\nsupabase_url = \"https://d.example\"\nsupabase_anon_key = "
              "\"key\"\n"
              "organization_id = \"org\"\nwarehouse_id = \"wh\"\nhub_row_id = \"row\"\n"
              "intended_organization_id = \"intended\"\napi_base = "
              "\"https://api.example\"\norg_name = \"\"\n"
              "warehouse_name = \"WH\"\n");
    auto back = HubConfig::from_toml(cfg.to_toml());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->cloud, cfg.cloud);
}

// Changing the copy must not reach the source, which would happen if the two shared the storage of
// a text.
TEST(CloudSection, CloneIsIndependent) {
    CloudSection source;
    source.org_name = "North";
    CloudSection copy = source.clone();
    copy.org_name = "South";
    EXPECT_EQ(source.org_name, "North");
}

}  // namespace
}  // namespace plenwarth
