// The sections of this area inside HubConfig: their place in config.toml and
// their round trip through the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "config/config.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A config with each list filled and optionals both present and absent, shared by the tests below.
// Some values strain the writer: a password with quotes and a line break, another outside ASCII, a
// negative number. The hub section stays at its defaults.
HubConfig everything_set() {
    HubConfig cfg;
    cfg.format_version = 3;
    cfg.printers = {
        {"usb:1", "Label", "ZD", "usb", "1", true, PaperSize(4.1f, 6), false, "label"},
        {"spooler:Office", "Office", std::nullopt, "spooler", "Office", false, std::nullopt, true,
         "document"},
    };
    cfg.scales = {{"scale:1", "Hid", "", 9600, "", "hid", 8, "none", 1, true, "g"},
                  {"scale-ser:/dev/ttyS0", "Floor", "/dev/ttyS0", 4800, "nci", "serial", 7, "odd",
                   2, false, std::nullopt}};
    cfg.cloud = {true,         "https://d.example",   "key", "org",       "wh", std::nullopt,
                 std::nullopt, "https://api.example", "Org", std::nullopt};
    cfg.set_rtsp_secret("pack-1", "admin", "p@ss:/ \"word\"\n");
    cfg.vision = {true, -1, 0, true};
    cfg.set_vision_rtsp_secret("vision-1", "viewer", "\xE5\xAF\x86\xE7\xA0\x81");
    cfg.edge_console.port = 9443;
    // The precision that parse_rfc3339 keeps has to be written out in full, or the round trip
    // compares unequal.
    cfg.edge_console.claimed_at = parse_rfc3339("2024-03-01T00:00:00.123456Z");
    cfg.edge_console.network.dns = "1.1.1.1";
    cfg.set_vision_nvr_rtsp_secret("NVR.local", "rec", "rec");
    return cfg;
}

// In TOML a key belongs to the header above it, so format_version has to come before [hub];
// written later it would become part of some table.
TEST(HubConfigSections, FieldOrderWithEveryListFilled) {
    HubConfig cfg = everything_set();
    std::string text = cfg.to_toml();
    EXPECT_THAT(text, StartsWith("format_version = 3\n\n[hub]\n"));
    // [[printers]] stands on both sides of [printers.paper] because a sub-table belongs to the
    // latest array element. The first printer has a paper size and the second none, so the size
    // must be written before the second header.
    const char* order[] = {"[hub]",
                           "[[printers]]",
                           "[printers.paper]",
                           "[[printers]]",
                           "[[scales]]",
                           "[cloud]",
                           "[[dezizidado_rtsp_secrets]]",
                           "[vision]",
                           "[[vision_rtsp_secrets]]",
                           "[edge_console]",
                           "[edge_console.network]",
                           "[[vision_nvr_rtsp_secrets]]"};
    std::size_t last = 0;
    for (const char* header : order) {
        // The line breaks on both sides make the header match as a whole line.
        std::size_t here = text.find(std::string("\n") + header + "\n", last);
        ASSERT_NE(here, std::string::npos) << header << " missing or out of order in:\n" << text;
        // Moves past the line break before this header only. The one after it can still begin the
        // next match, and a repeated header such as [[printers]] cannot find itself again.
        last = here + 1;
    }
}

TEST(HubConfigSections, RoundTripThroughText) {
    HubConfig cfg = everything_set();
    auto back = HubConfig::from_toml(cfg.to_toml());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, cfg);
    // Writing is repeatable: the parsed config gives the same bytes as its source.
    EXPECT_EQ(back->to_toml(), cfg.to_toml());
    // A clone shares nothing with its source.
    HubConfig copy = cfg.clone();
    // Reaches into an optional inside a list element, which a copy of the outer level alone would
    // still share.
    copy.printers[0].paper->w_in = 1;
    copy.set_rtsp_secret("pack-1", "x", "y");
    EXPECT_FLOAT_EQ(cfg.printers[0].paper->w_in, 4.1f);
    EXPECT_EQ(cfg.rtsp_secret("pack-1")->username, "admin");
}

class HubConfigSectionsFile : public test::SandboxTest {};

TEST_F(HubConfigSectionsFile, SavedSectionsLoadBackUnchanged) {
    auto first = HubConfig::load_or_init();
    ASSERT_TRUE(first.has_value()) << first.error();
    HubConfig cfg = everything_set();
    // A load generates the salt, pairing code and id when they are empty. Taking them from the
    // first load keeps the second from making new ones, which would break the comparison.
    cfg.hub = first->hub;
    ASSERT_TRUE(cfg.save().has_value());
    auto loaded = HubConfig::load_or_init();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, cfg);
}

TEST_F(HubConfigSectionsFile, BadSecretEntryFailsTheLoadWithoutShowingIt) {
    std::filesystem::create_directories(config_dir());
    std::string text = "[[dezizidado_rtsp_secrets]]\ncamera_id = \"c\"\npassword = 31337\n";
    test::write_all(config_path(), text);
    auto loaded = HubConfig::load_or_init();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error(), StartsWith("解析配置失败: "));
    EXPECT_THAT(loaded.error(), HasSubstr("line 3"));
    EXPECT_THAT(loaded.error(), ::testing::Not(HasSubstr("31337")));
    // A failed load must not rewrite the file, so the operator's text is still there to correct.
    EXPECT_EQ(test::read_all(config_path()), text);
}

}  // namespace
}  // namespace plenwarth
