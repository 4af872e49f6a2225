/*
 * Checks how the [edge_console] table and its nested network table pass between TOML text and
 * EdgeConsoleSection. The tests go through the whole HubConfig, parsing with from_toml and writing
 * with to_toml, so the section is exercised in its place inside the full config. Accepted texts
 * are compared as whole structs and read again after writing, refused texts are matched on part of
 * the error, and the writer is held to exact table text. Each test builds its own configs, so no
 * state passes between them.
 */
#include "config/edge_console_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts from the defaults and lets the callback change single fields, so a case states only what
// differs. The callback has to take the section by reference; by value it would change a copy and
// the plain defaults would come back.
EdgeConsoleSection with(auto change) {
    EdgeConsoleSection e;
    change(e);
    return e;
}

TEST(EdgeConsoleSection, ReadsEveryAcceptedForm) {
    struct Case {
        const char* name;
        const char* toml;
        EdgeConsoleSection expected;
    } cases[] = {
        {"absent table: port 8080, dhcp on", "", EdgeConsoleSection{}},
        {"table without network keeps dhcp on", "[edge_console]\nport = 9\n",
         with([](EdgeConsoleSection& e) { e.port = 9; })},
        {"empty network table keeps dhcp on", "[edge_console]\n[edge_console.network]\n",
         EdgeConsoleSection{}},
        {"port 0", "[edge_console]\nport = 0\n", with([](EdgeConsoleSection& e) { e.port = 0; })},
        {"port 65535", "[edge_console]\nport = 65535\n",
         with([](EdgeConsoleSection& e) { e.port = 65535; })},
        {"empty pair_code stays present", "[edge_console]\npair_code = \"\"\n",
         with([](EdgeConsoleSection& e) { e.pair_code = ""; })},
        {"claimed_at with an offset is held in UTC",
         "[edge_console]\nclaimed_at = \"2024-03-01T08:00:00+08:00\"\n",
         with([](EdgeConsoleSection& e) { e.claimed_at = parse_rfc3339("2024-03-01T00:00:00Z"); })},
        {"inline network", "[edge_console]\nnetwork = { dhcp = false, ip = \"10.0.0.5\" }\n",
         with([](EdgeConsoleSection& e) {
             // intent_set keeps its default here: giving dhcp or ip in the text does not turn it
             // on.
             e.network.dhcp = false;
             e.network.ip = "10.0.0.5";
         })},
        {"positional section", "edge_console = [9000, \"s\"]\n", with([](EdgeConsoleSection& e) {
             // Array items fill the fields in order, and fields past the end of a short array keep
             // their defaults.
             e.port = 9000;
             e.admin_salt = "s";
         })},
        {"positional network",
         "[edge_console]\nnetwork = [true, false, \"1.2.3.4\", \"255.0.0.0\", \"1.2.3.1\", "
         "\"1.1.1.1\", 9]\n",
         with([](EdgeConsoleSection& e) {
             // The TOML array has seven items and the struct six fields, so the trailing 9 must be
             // ignored.
             e.network = {true, false, "1.2.3.4", "255.0.0.0", "1.2.3.1", "1.1.1.1"};
         })},
        {"unknown keys at both levels ignored",
         "[edge_console]\nextra = 1\n[edge_console.network]\nmtu = 1500\n", EdgeConsoleSection{}},
        {"dotted keys", "[edge_console]\nnetwork.dns = \"9.9.9.9\"\n",
         with([](EdgeConsoleSection& e) { e.network.dns = "9.9.9.9"; })},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        // ASSERT leaves the test before cfg is dereferenced below. The streamed text is evaluated
        // only on failure, so error() is not called on a good result.
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        EXPECT_EQ(cfg->edge_console, c.expected) << c.name;
        // The second pass catches values that read well but are written wrongly. An empty
        // pair_code dropped by the writer, for example, would come back as absent and differ from
        // the expected value.
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error();
        EXPECT_EQ(again->edge_console, c.expected) << c.name << " (after writing)";
    }
}

// With 0 and 65535 accepted above, refusing -1 and 65536 here pins both edges of the port range.
// 8080.0 and "8080" are refused although the number would fit, because types are not converted.
TEST(EdgeConsoleSection, RefusesWrongTypesAndRanges) {
    struct Case {
        const char* name;
        const char* toml;
        const char* error;
    } cases[] = {
        {"port above u16", "[edge_console]\nport = 65536\n",
         "invalid type: integer `65536`, expected u16"},
        {"negative port", "[edge_console]\nport = -1\n",
         "invalid type: integer `-1`, expected u16"},
        {"port as float", "[edge_console]\nport = 8080.0\n",
         "invalid type: floating point `8080.0`, expected u16"},
        {"port as text", "[edge_console]\nport = \"8080\"\n",
         "invalid type: string \"8080\", expected u16"},
        {"dhcp as text", "[edge_console.network]\ndhcp = \"no\"\n", "expected a boolean"},
        {"dns as a list", "[edge_console.network]\ndns = [\"1.1.1.1\", \"8.8.8.8\"]\n",
         "invalid type: sequence, expected a string"},
        {"bare date-time", "[edge_console]\nclaimed_at = 2024-03-01T08:00:00Z\n",
         "expected an RFC 3339 formatted date and time string"},
        {"section as text", "edge_console = \"x\"\n", "expected struct EdgeConsoleSection"},
        {"network as number", "[edge_console]\nnetwork = 1\n", "expected struct EdgeNetworkIntent"},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_FALSE(cfg.has_value()) << c.name;
        // Only a fragment is matched, so the rest of the message, such as the position, may vary.
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
    }
}

// Type errors usually quote the bad value, as in "integer `65536`", and secret fields must not do
// so. In the last two texts claim_token is valid and a neighbour fails (port, then the 5 that
// lands in claimed_at), so an error that quoted the source line would also be caught.
TEST(EdgeConsoleSection, SecretsNeverShownInErrors) {
    const char* cases[] = {
        "[edge_console]\ndevice_private_key = 424242\n",
        "[edge_console]\nclaim_token = 424242\n",
        "[edge_console]\npair_code = 424242\n",
        "[edge_console]\nadmin_password_hash = 424242\n",
        "edge_console = { claim_token = \"424242\", port = \"x\" }\n",
        "edge_console = [1, \"s\", \"h\", \"l\", \"cs\", \"424242\", 5]\n",
    };
    for (const char* toml : cases) {
        auto cfg = HubConfig::from_toml(toml);
        ASSERT_FALSE(cfg.has_value()) << toml;
        EXPECT_THAT(cfg.error(), Not(HasSubstr("424242"))) << toml;
        // The message must still tell where the problem is, so hiding the value by dropping the
        // position fails too.
        EXPECT_THAT(cfg.error(), HasSubstr("line ")) << toml;
    }
}

TEST(EdgeConsoleSection, WritesDefaultsAndPresentValuesInOrder) {
    HubConfig cfg;
    std::string text = cfg.to_toml();
    // Optional fields that are absent are left out, while admin_salt is written even when empty.
    EXPECT_EQ(test::table_text(text, "[edge_console]"),
              "[edge_console]\nport = 8080\nadmin_salt = \"\"\n");
    EXPECT_EQ(test::table_text(text, "[edge_console.network]"),
              "[edge_console.network]\nintent_set = false\ndhcp = true\n");

    auto& e = cfg.edge_console;
    // Values go by position, so adding or moving a field in the struct means changing this list.
    // The texts are all different, which makes a swap visible in the output.
    e = {1,
         "salt",
         "hash",
         "zh-CN",
         "serial",
         "token",
         parse_rfc3339("2024-03-01T00:00:00.5Z"),
         "key",
         "pub",
         "code",
         parse_rfc3339("2024-03-02T00:00:00Z"),
         {true, false, "10.0.0.2", "255.255.255.0", "10.0.0.1", ""}};
    text = cfg.to_toml();
    // A fraction of .5 is written as .500, and a time on the whole second gets no fraction.
    EXPECT_EQ(test::table_text(text, "[edge_console]"),
              "[edge_console]\nport = 1\nadmin_salt = \"salt\"\nadmin_password_hash = \"hash\"\n"
              "tenant_locale = \"zh-CN\"\nclaim_serial = \"serial\"\nclaim_token = \"token\"\n"
              "claimed_at = \"2024-03-01T00:00:00.500Z\"\ndevice_private_key = "
              "\"key\"\ndevice_public_key = \"pub\"\n"
              "pair_code = \"code\"\npair_code_expires_at = \"2024-03-02T00:00:00Z\"\n");
    // dns is present but empty, so its key is written; the default network above has no dns line.
    EXPECT_EQ(test::table_text(text, "[edge_console.network]"),
              "[edge_console.network]\nintent_set = true\ndhcp = false\nip = \"10.0.0.2\"\n"
              "netmask = \"255.255.255.0\"\ngateway = \"10.0.0.1\"\ndns = \"\"\n");
    auto back = HubConfig::from_toml(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->edge_console, cfg.edge_console);
}

}  // namespace
}  // namespace plenwarth
