/*
 * Checks how the hub's pairing code ages, is replaced and is matched, and how the hub table is
 * read from and written to TOML. The pairing tests build a HubSection by hand and pass the time in
 * as an argument, so no clock is involved and limits can be hit exactly. Rotation changes the
 * struct in place; acceptance then reads the current code, the previous code and its expiry from
 * that same struct. The TOML tests read through HubConfig::from_toml and write through
 * rec::to_toml.
 */
#include "config/hub_section.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/toml_io.hpp"
#include "config/config.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

const UtcTime T = *parse_rfc3339("2025-03-01T08:15:30Z");

// Leaving out the second argument gives a code rotated at T, so its age in a test is simply now -
// T; nullopt stands for a code whose rotation time is unknown.
HubSection with_code(std::string code, std::optional<UtcTime> rotated = T) {
    HubSection h;
    h.pairing_code = std::move(code);
    h.pairing_code_rotated_at = rotated;
    return h;
}

TEST(HubSection, RotationDue) {
    struct Case {
        HubSection hub;
        UtcTime now;
        bool due;
    };
    // The limit is 7,776,000 s, or 90 days, and it is inclusive: due at T + 7,776,000 s, not yet
    // at T + 7,775,999 s. A code without a rotation time is due at once, while an empty code is
    // not due even after 1000 days.
    const Case cases[] = {
        {with_code("234567"), T + 7'776'000s, true},
        {with_code("234567"), T + 7'775'999s, false},
        {with_code("234567"), T + 7'775'999'999'999ns, false},
        {with_code("234567"), T + 1000 * 24h, true},
        {with_code("234567", std::nullopt), T, true},
        {with_code("", std::nullopt), T, false},
        {with_code(""), T + 1000 * 24h, false},
        {with_code("234567"), T - 1000 * 24h, false},  // rotation time in the future
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairing_code_rotation_due(c.hub, c.now), c.due)
            << c.hub.pairing_code << " @" << format_rfc3339(c.now);
}

TEST(HubSection, RotationAndGraceOfThePreviousCode) {
    HubSection hub = with_code("234567");
    hub.pairing_code_prev = "888888";
    // Rotation shifts the codes by one place: 234567 overwrites 888888 as the previous code and
    // gets an expiry 24 hours ahead, and a new code takes its place. The return value is the code
    // that was replaced.
    auto old = rotate_pairing_code(hub, T);
    ASSERT_EQ(old, "234567");
    EXPECT_EQ(hub.pairing_code_prev, "234567");
    EXPECT_EQ(hub.pairing_code_prev_expires_at, T + 86'400s);
    EXPECT_EQ(hub.pairing_code_rotated_at, T);
    EXPECT_EQ(hub.pairing_code.size(), 6u);
    // This must be a copy: the next rotation overwrites hub.pairing_code, and the first case below
    // holds a view into this string.
    const std::string first_new = hub.pairing_code;

    struct Case {
        std::string_view offered;
        UtcTime now;
        bool accepted;
    };
    // The end of the grace is exclusive: one nanosecond before T + 86,400 s the old code still
    // works, at that instant it does not. There is no lower bound, so T - 1h passes.
    const Case cases[] = {
        {first_new, T, true},
        {"234567", T, true},
        {"234567", T + 86'399s, true},
        {"234567", T + 86'399'999'999'999ns, true},
        {"234567", T + 86'400s, false},
        {"234567", T - 1h, true},
        {"888888", T, false},
        {"", T, false},
        {"23456", T, false},
        {"2345678", T, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairing_code_accepted(hub, c.offered, c.now), c.accepted)
            << c.offered << " @" << format_rfc3339(c.now);

    // A second rotation within the grace: the oldest code is gone at once.
    auto second = rotate_pairing_code(hub, T + 1h);
    EXPECT_EQ(second, first_new);
    EXPECT_EQ(hub.pairing_code_prev, first_new);
    // The grace is counted from the second rotation: 3,600 s + 86,400 s puts its end at T + 90,000
    // s.
    EXPECT_EQ(hub.pairing_code_prev_expires_at, T + 1h + 86'400s);
    // (A new code may repeat an old one by chance; then it is accepted as the current code.)
    EXPECT_EQ(pairing_code_accepted(hub, "234567", T + 1h),
              hub.pairing_code == "234567" || first_new == "234567");
    EXPECT_TRUE(pairing_code_accepted(hub, first_new, T + 1h + 86'399s));
    EXPECT_EQ(pairing_code_accepted(hub, first_new, T + 1h + 86'400s),
              first_new == hub.pairing_code);
}

TEST(HubSection, NoRotationWithoutACode) {
    HubSection hub;
    hub.pairing_code_prev = "234567";
    // Comparing against a full copy shows that a refused rotation leaves the previous code alone
    // too.
    HubSection before = hub;
    EXPECT_EQ(rotate_pairing_code(hub, T), std::nullopt);
    EXPECT_EQ(hub, before);
}

TEST(HubSection, EdgesOfAcceptance) {
    HubSection hub = with_code("");
    EXPECT_FALSE(pairing_code_accepted(hub, "", T)) << "an empty offer is never accepted";
    hub.pairing_code = "234567";
    hub.pairing_code_prev = "345678";
    EXPECT_FALSE(pairing_code_accepted(hub, "345678", T))
        << "no expiry: the previous code is never accepted";
    hub.pairing_code_prev = "";
    hub.pairing_code_prev_expires_at = T + 1h;
    // The empty offer equals the stored previous code, and the expiry is an hour away, yet it is
    // refused.
    EXPECT_FALSE(pairing_code_accepted(hub, "", T));
    EXPECT_TRUE(pairing_code_accepted(hub, "234567", T));
    EXPECT_FALSE(pairing_code_accepted(hub, "234567 ", T)) << "byte for byte, untrimmed";
}

TEST(HubSection, FileForms) {
    struct Case {
        const char* toml;
        std::optional<HubSection> want;  // nothing: refused
    };
    HubSection defaults;
    // The array form fills the fields by position, so inserting a field before pairing_code would
    // change what existing arrays mean.
    HubSection positional;
    positional.token_salt = "s";
    positional.token_hash = "h";
    positional.pairing_code = "234567";
    HubSection logging_off;
    logging_off.debug_logging = false;
    HubSection texts;
    texts.display_name = "";
    texts.token_salt = " spaced ";
    texts.brand = "Zorvella";
    const Case cases[] = {
        {"", defaults},
        {"[hub]\n", defaults},
        {"[hub]\nunknown = 1\n", defaults},
        {"[hub]\ndebug_logging = false\n", logging_off},
        {"hub = []\n", defaults},
        {"hub = [\"s\", \"h\", \"234567\"]\n", positional},
        {"[hub]\ntoken_salt = \" spaced \"\ndisplay_name = \"\"\nbrand = \"Zorvella\"\n", texts},
        {"hub = \"x\"\n", std::nullopt},
        {"hub = 3\n", std::nullopt},
        {"hub = false\n", std::nullopt},
        {"[hub]\nlan_mode = 1\n", std::nullopt},
        {"[hub]\npairing_code = 234567\n", std::nullopt},
        {"[hub]\npairing_code_rotated_at = 2025-03-01T08:15:30Z\n", std::nullopt},
        {"[hub]\npairing_code_rotated_at = \"2025-03-01T08:15:30\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        if (!c.want) {
            EXPECT_FALSE(cfg) << c.toml;
            continue;
        }
        ASSERT_TRUE(cfg) << c.toml << cfg.error();
        EXPECT_EQ(cfg->hub, *c.want) << c.toml;
    }
    EXPECT_NE(HubConfig::from_toml("hub = 3\n")
                  .error()
                  .find("invalid type: an integer, expected struct HubSection"),
              std::string::npos);
}

TEST(HubSection, WrittenInFieldOrderWithOptionalsLeftOut) {
    HubSection hub;
    hub.token_salt = "s";
    hub.pairing_code = "234567";
    // The fraction has six digits so that the written time shows microseconds are kept.
    hub.pairing_code_rotated_at = T + 123456us;
    hub.hub_id = "id";
    hub.brand = "trevolan";
    EXPECT_EQ(rec::to_toml(hub),
              "token_salt = \"s\"\n"
              "pairing_code = \"234567\"\n"
              "pairing_code_rotated_at = \"2025-03-01T08:15:30.123456Z\"\n"
              "setup_done = false\n"
              "lan_mode = false\n"
              "hub_id = \"id\"\n"
              "debug_logging = true\n"
              "brand = \"trevolan\"\n");
    HubSection empty;
    EXPECT_EQ(rec::to_toml(empty),
              "token_salt = \"\"\npairing_code = \"\"\nsetup_done = false\nlan_mode = "
              "false\nhub_id = \"\"\n"
              "debug_logging = true\n");
}

}  // namespace
}  // namespace plenwarth
