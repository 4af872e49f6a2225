#include "live/live_report.hpp"

#include <gtest/gtest.h>

namespace plenwarth::live_report {
namespace {

using namespace std::chrono_literals;

class LiveReportTest : public ::testing::Test {
protected:
    LiveReportTest() { reset_for_tests(); }
    ~LiveReportTest() override { reset_for_tests(); }
    ManualClock clock_;
};

TEST_F(LiveReportTest, CountsRestartsPerTaskName) {
    note_task_restart("live");
    note_task_restart("live");
    note_task_restart("diag");
    const auto snap = snapshot(clock_);
    EXPECT_EQ(snap.task_restarts.at("live"), 2U);
    EXPECT_EQ(snap.task_restarts.at("diag"), 1U);
    EXPECT_FALSE(snap.task_restarts.contains("framepipe"));
}

TEST_F(LiveReportTest, PendingClaimIsDueAfterTwentySecondsAndDroppedAfterTenMinutes) {
    watch_note_pending_claim("row-1", "s-1", clock_);
    clock_.advance(19s);
    // A second note keeps the first time.
    watch_note_pending_claim("row-1", "s-1", clock_);
    EXPECT_EQ(snapshot(clock_).pending_claims.size(), 1U);
    EXPECT_TRUE(snapshot(clock_).due_claims.empty());
    clock_.advance(1s);
    EXPECT_EQ(snapshot(clock_).due_claims.size(), 1U);
    watch_note_pending_claim("row-1", "s-2", clock_);
    clock_.advance(579s);  // s-1 at 599 s
    EXPECT_EQ(snapshot(clock_).pending_claims.size(), 2U);
    clock_.advance(1s);  // s-1 at 600 s
    const auto snap = snapshot(clock_);
    ASSERT_EQ(snap.pending_claims.size(), 1U);
    EXPECT_EQ(snap.pending_claims[0].session_id, "s-2");
}

}  // namespace
}  // namespace plenwarth::live_report
