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

TEST_F(LiveReportTest, DiagnosticFlushesKeepStreakDepthAndLastSuccess) {
    note_diag_flush(false, 7, clock_);
    note_diag_flush(false, 8, clock_);
    EXPECT_EQ(diag_flush_fail_streak(), 2U);
    note_diag_queue_depth(9);  // a round with nothing to send keeps the streak
    auto d = snapshot(clock_).diag;
    EXPECT_EQ(d, (DiagHealth{std::nullopt, 2, 9, false}));
    clock_.set_now(UtcTime{std::chrono::milliseconds{1'765'000'000'250}});
    note_diag_flush(true, 3, clock_);
    note_diag_reporting_disabled(true);
    d = snapshot(clock_).diag;
    EXPECT_EQ(d, (DiagHealth{"2025-12-06T05:46:40.250+00:00", 0, 3, true}));
}

TEST_F(LiveReportTest, PendingClaimIsDueAfterTwentySecondsAndDroppedAfterTenMinutes) {
    watch_note_pending_claim("row-1", "s-1", clock_);
    clock_.advance(19s);
    // A second note keeps the first time and row: a session is one claim,
    // whichever row a later signal names.
    watch_note_pending_claim("row-1", "s-1", clock_);
    watch_note_pending_claim("row-2", "s-1", clock_);
    ASSERT_EQ(snapshot(clock_).pending_claims.size(), 1U);
    EXPECT_EQ(snapshot(clock_).pending_claims[0].hub_row_id, "row-1");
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
