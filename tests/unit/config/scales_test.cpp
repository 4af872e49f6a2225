/*
 * Checks the scale list of HubConfig: member defaults, reading from TOML and from a JSON argument,
 * writing both forms, and the editing methods. The case tables feed HubConfig::from_toml or
 * scale_from_json and compare the resulting entry or the error. The editor tests change cfg.scales
 * through upsert_scale, set_default_scale and remove_scale and then look at which ids hold the
 * default. Ids are compared exactly, and lists with duplicate ids are assigned directly, since an
 * upsert would replace the existing entry.
 */
#include "config/scales.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ScaleEntry scale(std::string id, bool is_default = false) {
    ScaleEntry s;
    s.device_id = id;
    s.name = "S " + id;
    s.is_default = is_default;
    return s;
}

// The expected result whenever only device_id, name and port are given. Port is left at its
// default, which has to equal the empty text in those inputs.
ScaleEntry three_keys() {
    ScaleEntry s;
    s.device_id = "scale-ser:/dev/ttyUSB0";
    s.name = "Bench";
    return s;
}

// Returns a list and not a single id, because no default at all and several flagged duplicates are
// both possible states.
std::vector<std::string> defaults(const HubConfig& cfg) {
    std::vector<std::string> out;
    for (const auto& s : cfg.scales)
        if (s.is_default) out.push_back(s.device_id);
    return out;
}

// These member defaults are also what a reader gives for keys left out of a file or argument, so
// changing one changes how existing short entries are understood.
TEST(ScaleEntry, DefaultsOfMissingKeys) {
    ScaleEntry s;
    EXPECT_EQ(s.baud, 9600u);
    EXPECT_EQ(s.protocol, "");
    EXPECT_EQ(s.family, "serial");
    EXPECT_EQ(s.data_bits, 8);
    EXPECT_EQ(s.parity, "none");
    EXPECT_EQ(s.stop_bits, 1);
    EXPECT_FALSE(s.is_default);
    EXPECT_FALSE(s.unit_hint.has_value());
    EXPECT_EQ(default_parity(), "none");
    EXPECT_EQ(default_scale_family_serial(), "serial");
}

// The array form follows the member order: device_id, name, port, baud, protocol, family,
// data_bits, parity, stop_bits, is_default, unit_hint. The first three are required. TOML ignores
// a twelfth element, whereas the JSON reader refuses it. A unit_hint of "" is present but empty,
// which differs from an absent one.
TEST(ScaleEntry, ReadsFromToml) {
    ScaleEntry full{"scale:1", "Hid", "", 19200, "cas", "hid", 7, "even", 2, true, ""};
    struct Case {
        const char* name;
        const char* toml;
        ScaleEntry expected;
    } cases[] = {
        {"three required keys",
         "[[scales]]\ndevice_id = \"scale-ser:/dev/ttyUSB0\"\nname = \"Bench\"\nport = \"\"\n",
         three_keys()},
        {"array of three texts", "scales = [[\"scale-ser:/dev/ttyUSB0\", \"Bench\", \"\"]]\n",
         three_keys()},
        {"twelve elements: the twelfth ignored",
         "scales = [[\"scale:1\", \"Hid\", \"\", 19200, \"cas\", \"hid\", 7, \"even\", 2, true, "
         "\"\", 99]]\n",
         full},
        {"inline table with extra key",
         "scales = [{ device_id = \"scale-ser:/dev/ttyUSB0\", name = \"Bench\", port = \"\", "
         "colour = \"red\" }]\n",
         three_keys()},
        {"all keys",
         "[[scales]]\ndevice_id = \"scale:1\"\nname = \"Hid\"\nport = \"\"\nbaud = 19200\nprotocol "
         "= \"cas\"\n"
         "family = \"hid\"\ndata_bits = 7\nparity = \"even\"\nstop_bits = 2\nis_default = "
         "true\nunit_hint = \"\"\n",
         full},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        ASSERT_EQ(cfg->scales.size(), 1u) << c.name;
        EXPECT_EQ(cfg->scales[0], c.expected) << c.name;
        // Writing and reading again must give the same list, also for entries that arrived as
        // arrays or with an unknown key.
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->scales, cfg->scales) << c.name << " (after writing)";
    }
}

// Port is required even for a hid scale, though it may be empty. Integers must fit their member:
// -1 is refused for the unsigned baud and 256 for data_bits, whose largest value is 255. With
// several keys missing, the first in member order is named.
TEST(ScaleEntry, RefusesBadTomlEntries) {
    // Leaves out port on purpose, so each case that uses it adds its own port line before or as
    // the value under test.
    const std::string head = "[[scales]]\ndevice_id = \"s\"\nname = \"n\"\n";
    struct Case {
        const char* name;
        std::string toml;
        const char* error;
    } cases[] = {
        {"port missing, also for hid",
         "[[scales]]\ndevice_id = \"s\"\nname = \"n\"\nfamily = \"hid\"\n", "missing field `port`"},
        {"name and port missing: name first", "[[scales]]\ndevice_id = \"s\"\n",
         "missing field `name`"},
        {"two elements", "scales = [[\"s\", \"n\"]]\n",
         "invalid length 2, expected struct ScaleEntry with 11 elements"},
        {"empty array", "scales = [[]]\n",
         "invalid length 0, expected struct ScaleEntry with 11 elements"},
        {"negative baud", head + "port = \"\"\nbaud = -1\n",
         "invalid type: integer `-1`, expected u32"},
        {"data bits above u8", head + "port = \"\"\ndata_bits = 256\n",
         "invalid type: integer `256`, expected u8"},
        {"fractional stop bits", head + "port = \"\"\nstop_bits = 1.5\n",
         "invalid type: floating point `1.5`, expected u8"},
        {"port as number", head + "port = 3\n", "invalid type: integer `3`, expected a string"},
        {"flag as number", head + "port = \"\"\nis_default = 1\n", "expected a boolean"},
        {"list as text", "scales = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
        {"list as number", "scales = 5\n", "expected a sequence"},
        {"list as single table", "[scales]\ndevice_id = \"s\"\n",
         "invalid type: map, expected a sequence"},
        {"element as text", "scales = [\"s\"]\n",
         "invalid type: string \"s\", expected struct ScaleEntry"},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
    }
}

// A null unit_hint reads as absent, the same as leaving the key out. Eleven elements are the most
// an array may have.
TEST(ScaleEntry, ReadsDesktopJsonArgument) {
    struct Ok {
        const char* name;
        const char* json;
        ScaleEntry expected;
    } oks[] = {
        {"three keys", R"({"device_id":"scale-ser:/dev/ttyUSB0","name":"Bench","port":""})",
         three_keys()},
        {"array of three", R"(["scale-ser:/dev/ttyUSB0","Bench",""])", three_keys()},
        {"null unit hint is absent",
         R"({"device_id":"scale-ser:/dev/ttyUSB0","name":"Bench","port":"","unit_hint":null})",
         three_keys()},
        {"eleven elements", R"(["scale:1","Hid","",19200,"cas","hid",7,"even",2,true,""])",
         ScaleEntry{"scale:1", "Hid", "", 19200, "cas", "hid", 7, "even", 2, true, ""}},
    };
    for (const auto& c : oks) {
        auto s = scale_from_json(nlohmann::json::parse(c.json));
        ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
        EXPECT_EQ(*s, c.expected) << c.name;
    }
    struct Bad {
        const char* name;
        const char* json;
        const char* error;
    } bads[] = {
        {"camel-case keys", R"({"deviceId":"s","name":"n","port":""})",
         "missing field `device_id`"},
        {"two elements", R"(["s","n"])",
         "invalid length 2, expected struct ScaleEntry with 11 elements"},
        {"twelve elements", R"(["scale:1","Hid","",19200,"cas","hid",7,"even",2,true,"",99])",
         "invalid length 12, expected fewer elements in array"},
        {"text", R"("scale:1")", "invalid type: string \"scale:1\", expected struct ScaleEntry"},
        {"number", "5", "invalid type: integer `5`, expected struct ScaleEntry"},
        {"null", "null", "invalid type: null, expected struct ScaleEntry"},
        {"negative baud", R"({"device_id":"s","name":"n","port":"","baud":-1})",
         "invalid type: integer `-1`, expected u32"},
        {"fractional baud", R"({"device_id":"s","name":"n","port":"","baud":9600.5})",
         "invalid type: floating point `9600.5`, expected u32"},
        {"baud as text", R"({"device_id":"s","name":"n","port":"","baud":"9600"})",
         "invalid type: string \"9600\", expected u32"},
        {"default flag as text", R"({"device_id":"s","name":"n","port":"","is_default":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"device id as number", R"({"device_id":1,"name":"n","port":""})",
         "invalid type: integer `1`, expected a string"},
    };
    // The whole message is compared here, unlike the TOML cases, which look for a fragment. Any
    // change to the wording therefore shows up in this loop.
    for (const auto& c : bads) {
        auto s = scale_from_json(nlohmann::json::parse(c.json));
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
    }
}

// Keys with default values are written too, so an entry of three keys comes back with ten. Only
// unit_hint depends on its value: when absent it is left out and not written as null, and when set
// it comes last.
TEST(ScaleEntry, WritesAllKeysButAbsentUnitHint) {
    HubConfig cfg;
    cfg.scales.push_back(three_keys());
    EXPECT_EQ(test::table_text(cfg.to_toml(), "[[scales]]"),
              "[[scales]]\ndevice_id = \"scale-ser:/dev/ttyUSB0\"\nname = \"Bench\"\nport = "
              "\"\"\nbaud = 9600\n"
              "protocol = \"\"\nfamily = \"serial\"\ndata_bits = 8\nparity = \"none\"\nstop_bits = "
              "1\nis_default = false\n");
    ScaleEntry hinted = three_keys();
    hinted.unit_hint = "lb";
    EXPECT_EQ(
        scales_to_json({three_keys(), hinted}),
        R"([{"device_id":"scale-ser:/dev/ttyUSB0","name":"Bench","port":"","baud":9600,"protocol":"",)"
        R"("family":"serial","data_bits":8,"parity":"none","stop_bits":1,"is_default":false},)"
        R"({"device_id":"scale-ser:/dev/ttyUSB0","name":"Bench","port":"","baud":9600,"protocol":"",)"
        R"("family":"serial","data_bits":8,"parity":"none","stop_bits":1,"is_default":false,"unit_hint":"lb"}])");
    // Passes the JSON value straight from writer to reader, without going through text.
    auto back = scale_from_json(scale_to_json(hinted));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, hinted);
}

// The entry being upserted decides the default: flagging C takes it from A, even though A comes
// first in the list. Printers differ here, as their earliest flagged entry wins. Upserting the
// current default without its flag leaves no default, and no other scale is promoted in its place.
TEST(ScaleEditors, UpsertMovesOrDropsTheDefault) {
    HubConfig cfg;
    cfg.upsert_scale(scale("A", true));
    cfg.upsert_scale(scale("B"));
    EXPECT_THAT(defaults(cfg), ElementsAre("A"));
    cfg.upsert_scale(scale("C", true));
    EXPECT_THAT(defaults(cfg), ElementsAre("C"));
    cfg.upsert_scale(scale("C"));  // unflagged over the default: no default left
    EXPECT_TRUE(defaults(cfg).empty());
    ScaleEntry renamed = scale("A");
    renamed.name = "renamed";
    cfg.upsert_scale(renamed);
    ASSERT_EQ(cfg.scales.size(), 3u);
    EXPECT_EQ(cfg.scales[0].name, "renamed");
}

// The editors treat duplicates differently. An upsert changes only the first A and leaves the
// third entry's name at "S A". set_default_scale flags both A's, and remove_scale takes both out,
// so only B remains.
TEST(ScaleEditors, DuplicateIdsFromTheFile) {
    HubConfig cfg;
    cfg.scales = {scale("A"), scale("B"), scale("A")};
    ScaleEntry a = scale("A");
    a.name = "first";
    cfg.upsert_scale(a);
    EXPECT_EQ(cfg.scales[0].name, "first");
    EXPECT_EQ(cfg.scales[2].name, "S A");

    EXPECT_TRUE(cfg.set_default_scale("A"));
    EXPECT_THAT(defaults(cfg), ElementsAre("A", "A"));

    EXPECT_TRUE(cfg.remove_scale("A"));
    ASSERT_EQ(cfg.scales.size(), 1u);
    EXPECT_EQ(cfg.scales[0].device_id, "B");
}

// A false return means that nothing changed, so the existing default survives a call with an
// unknown id. Case and blanks count: "a", " A" and "A " do not match A, and neither does an empty
// id.
TEST(ScaleEditors, UnknownIdsChangeNothing) {
    HubConfig cfg;
    EXPECT_FALSE(cfg.set_default_scale("A"));
    cfg.scales = {scale("A", true), scale("B")};
    HubConfig before = cfg;
    for (const char* id : {"a", " A", "A ", ""}) {
        EXPECT_FALSE(cfg.set_default_scale(id)) << id;
        EXPECT_FALSE(cfg.remove_scale(id)) << id;
    }
    EXPECT_EQ(cfg, before);
    EXPECT_TRUE(cfg.set_default_scale("B"));
    EXPECT_THAT(defaults(cfg), ElementsAre("B"));
}

// The copy must own its text, so renaming it leaves the original's name alone.
TEST(ScaleEntry, CloneIsIndependent) {
    ScaleEntry s = scale("A");
    ScaleEntry copy = s.clone();
    copy.name = "other";
    EXPECT_EQ(s.name, "S A");
}

}  // namespace
}  // namespace plenwarth
