// The roster's cycle ids, identity pair and readout shapes.
#include "vision/pv_roster.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

TEST(PvCycleId, UtcSecondsAndACounterThatNeverRepeats) {
    // The manual clock stands still until advance is called, so two ids can be taken within one
    // second.
    ManualClock clock(UtcTime{std::chrono::seconds{1'800'000'000}});  // 2027-01-15T08:00:00Z
    const auto a = next_pv_cycle_id(clock);
    const auto b = next_pv_cycle_id(clock);  // the same second
    const std::regex form(R"(pvcyc-20270115080000-([1-9][0-9]*))");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
    // The step between the two counters is checked, not their values, because the test assumes
    // nothing about where the counter starts.
    EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
    // 08:00:00 plus 15 h and 61 s is 23:01:01 on the same day; a 12-hour format would write 11
    // here.
    clock.advance(std::chrono::hours{15} + std::chrono::seconds{61});
    EXPECT_TRUE(next_pv_cycle_id(clock).starts_with("pvcyc-20270115230101-")) << "UTC, 24 h";
}

TEST(PvIdentitySlot, OnlyRosterCoordinatesGiveThePair) {
    EXPECT_EQ(pv_identity_slot_write(true, "org", "row"),
              (std::pair<std::string, std::string>{"org", "row"}));
    // Filled coordinates are not enough: without the roster flag the result is empty, not a pair
    // of blank strings.
    EXPECT_EQ(pv_identity_slot_write(false, "org", "row"), std::nullopt);
}

TEST(PvCycleReadout, SkipShapesHoldExactlyTheirKeys) {
    // The extra 250 ms show that the readout keeps milliseconds.
    const UtcTime at{std::chrono::milliseconds{1'800'000'000'250}};
    EXPECT_EQ(identity_skip_readout(at, "pvcyc-x-1"), json({{"at", "2027-01-15T08:00:00.250+00:00"},
                                                            {"cycle_id", "pvcyc-x-1"},
                                                            {"skipped", "identity_unresolved"}}));
    EXPECT_EQ(pull_failure_readout(at, "pvcyc-x-2", "row-1"),
              json({{"at", "2027-01-15T08:00:00.250+00:00"},
                    {"cycle_id", "pvcyc-x-2"},
                    {"hub_row_id", "row-1"},
                    {"skipped", "cloud_rows_fetch_failed"}}));
    DiscoveryReport report;
    report.error = "refused";
    // The empty list must come out as an empty JSON array; a null there would fail the comparison.
    const auto round = round_readout(at, "pvcyc-x-3", "row-1", 4, {}, report);
    EXPECT_EQ(round["upsert_error"], "refused");
    EXPECT_EQ(round["local_snapshot"], json::array());
    EXPECT_EQ(round["cloud_registered"], 4);
}

}  // namespace
}  // namespace plenwarth::cloud
