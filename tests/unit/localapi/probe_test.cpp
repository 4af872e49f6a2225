// The local API port from the environment, and the start-up verdict.
#include "localapi/probe.hpp"

#include <gtest/gtest.h>

#include "support/core/sandbox.hpp"
#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

TEST(WsPort, EnvironmentTable) {
    // A refused value gives the default port, never a shortened number: 65536 cut to 16 bits would
    // be 0, and the last row does not even fit 64 bits. A leading plus sign and leading zeros are
    // accepted, a leading blank is not.
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases{
        {std::nullopt, 18443},
        {"", 18443},
        {" 19000", 18443},
        {"19000x", 18443},
        {"-1", 18443},
        {"65536", 18443},
        {"0", 18443},
        {"+", 18443},
        {"19000", 19000},
        {"+19000", 19000},
        {"65535", 65535},
        {"00080", 80},
        {"99999999999999999999", 18443},
    };
    for (const auto& [value, port] : cases) {
        test::ScopedEnv env("PLENWARTH_WS_PORT", value);
        EXPECT_EQ(ws_port(), port) << value.value_or("<unset>");
        // A value that is set but not taken is named in a warning, with the
        // port used instead; a taken one or none gives no warning.
        const auto warning = ws_port_warning();
        // Refusal is inferred from getting the default port although something was set. The text
        // "18443" is excluded because it gives the same port when taken. An empty value counts as
        // set, so it needs a warning too.
        const bool refused = value && ws_port() == 18443 && *value != "18443";
        ASSERT_EQ(warning.has_value(), refused) << value.value_or("<unset>");
        if (refused) {
            EXPECT_NE(warning->find("PLENWARTH_WS_PORT=\"" + *value + "\""), std::string::npos)
                << *warning;
            EXPECT_NE(warning->find("默认端口 18443"), std::string::npos) << *warning;
        }
    }
    for (const char* bad : {"abc", "0", "70000"}) {
        test::ScopedEnv env("PLENWARTH_WS_PORT", bad);
        EXPECT_TRUE(ws_port_warning()) << bad;
    }
}

// The attempts differ only in their class, so a verdict in the table cannot depend on the reason
// or the other fields.
ProbeAttempt at(ProbeClass c) { return ProbeAttempt{c, ProbeReason::Ok, std::nullopt, 0}; }

TEST(StartupDecision, VerdictTable) {
    using K = StartupVerdict::Kind;
    // Only Yield names the class of a peer; the other verdicts carry NoPeer, even after NotHub.
    // One Uncertain attempt does not settle the matter: followed by Foreign it ends in Yield,
    // followed by a second Uncertain in Takeover. After NoPeer, an Uncertain attempt still leaves
    // Normal.
    const std::vector<std::pair<std::vector<ProbeAttempt>, StartupVerdict>> cases{
        {{}, {K::Normal, ProbeClass::NoPeer}},
        {{at(ProbeClass::NoPeer)}, {K::Normal, ProbeClass::NoPeer}},
        {{at(ProbeClass::NotHub)}, {K::Normal, ProbeClass::NoPeer}},
        {{at(ProbeClass::Family)}, {K::Yield, ProbeClass::Family}},
        {{at(ProbeClass::Legacy)}, {K::Yield, ProbeClass::Legacy}},
        {{at(ProbeClass::Uncertain), at(ProbeClass::Foreign)}, {K::Yield, ProbeClass::Foreign}},
        {{at(ProbeClass::Uncertain), at(ProbeClass::Uncertain)}, {K::Takeover, ProbeClass::NoPeer}},
        {{at(ProbeClass::NoPeer), at(ProbeClass::Uncertain)}, {K::Normal, ProbeClass::NoPeer}},
    };
    // The rows have no names, so a failure prints the row's index.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(startup_decision(cases[i].first), cases[i].second) << i;
}

TEST(ProbeNames, TextsInOrder) {
    test::expect_enum_texts_hold<ProbeClass>(
        "expected one of `no_peer`, `family`, `legacy`, `foreign`, `not_hub`, `uncertain`");
    test::expect_enum_texts_hold<ProbeReason>(
        "expected one of `ok`, `refused`, `connect_timeout`, `handshake_failed`, `send_failed`, "
        "`response_timeout`, `garbled`, `not_hub`");
}

}  // namespace
}  // namespace plenwarth
