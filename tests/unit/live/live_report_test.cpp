/*
 * Exercises the live report's bookkeeping: rounds, claims, verdicts, diagnostic flushes and task
 * restarts are noted through free functions and read back as snapshots, due lists, a JSON segment
 * and a heartbeat line. Those functions share state that outlives a single call, so the fixture
 * clears it around each test. A session moves from pending claim to watch to relay pending, while
 * counters are kept per row beside those marks. Time comes from a manual clock or an instant
 * passed in, which lets the tests stand exactly on a limit without sleeping.
 */
#include "live/live_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/live_debug.hpp"

namespace plenwarth::live_report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sorts its own copy, so the order in which a due function lists its sessions doesn't matter;
// expected lists must be written in ascending order, "p-new" before "p-old".
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

// GoogleTest builds a new fixture object per test, so clock_ starts afresh by itself. The report
// state and the live knobs sit outside the object and need the explicit resets.
class LiveReportTest : public ::testing::Test {
protected:
    LiveReportTest() {
        reset_for_tests();
        init_live_debug_params(LiveDebugParams{});
    }
    // One test lowers the verdict deadline to 30 s; without this second reset, a later test in the
    // same binary that doesn't use the fixture would inherit it.
    ~LiveReportTest() override {
        reset_for_tests();
        init_live_debug_params(LiveDebugParams{});
    }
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

// A failed flush adds one to the streak, and a successful one clears it and records the time. Both
// store the depth: it goes 7, 8, 9, 3 while the streak goes 1, 2, 2, 0.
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

// Both limits are inclusive and count from the first note. s-1, noted at 0 s, is due at 20 s and
// gone at 600 s; s-2, noted at 20 s, is 580 s old at the last snapshot and stays.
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

// fetch_failed and the two proof outcomes add one to the streak, ok_empty and ok_rows clear it,
// and other text leaves it alone: after three failures, machine_not_ready and OK_ROWS keep 3.
// Recognised or not, a round is counted and replaces the last outcome and row count.
TEST_F(LiveReportTest, ClaimRoundsMoveTheFetchFailureStreakByOutcome) {
    struct Step {
        std::string outcome;
        std::uint64_t rows;
        std::uint64_t streak;  // after the round
    };
    // Exact, case-sensitive outcomes; unknown ones leave the streak.
    const std::vector<Step> steps{
        {"fetch_failed", 0, 1},      {"proof_invalid", 0, 2}, {"proof_not_enrolled", 0, 3},
        {"machine_not_ready", 0, 3}, {"OK_ROWS", 0, 3},       {"ok_empty", 0, 0},
        {"fetch_failed", 0, 1},      {"ok_rows", 4, 0},       {"", 0, 0},
    };
    EXPECT_EQ(claim_fetch_fail_streak("row-1"), 0U) << "unknown row";
    std::uint64_t n = 0;
    for (const auto& s : steps) {
        clock_.advance(1s);
        note_live_round("row-1", s.outcome, s.rows, clock_);
        ++n;
        EXPECT_EQ(claim_fetch_fail_streak("row-1"), s.streak) << "after " << s.outcome;
        const RowHealth row = snapshot(clock_).rows.at("row-1");
        EXPECT_EQ(row.rounds, n);
        EXPECT_EQ(row.last_claim_outcome, s.outcome);
        EXPECT_EQ(row.last_claim_rows, s.rows);
    }
    // Nine rounds one second apart, from a clock that starts at 22:13:20.
    EXPECT_EQ(snapshot(clock_).rows.at("row-1").last_round_at, "2023-11-14T22:13:29+00:00");
    EXPECT_EQ(claim_fetch_fail_streak("row-2"), 0U);
    EXPECT_FALSE(snapshot(clock_).rows.contains("row-2")) << "a read creates no row";
}

// The markers are searched for inside the text, case-sensitively, and HUB_PROOF_INVALID wins even
// when it comes second. Text with neither falls back to plain. The first string of each class is
// an outcome that note_live_round counts as a failure.
TEST_F(LiveReportTest, ClaimFailureClassesTheProofMarkersFirst) {
    struct Case {
        std::string text;
        ClaimFailureClass want;
    };
    const ClaimFailureClass invalid{"proof_invalid", "claim_proof_invalid",
                                    "LIVE_CLAIM_FETCH_FAILED"};
    const ClaimFailureClass not_enrolled{"proof_not_enrolled", "claim_proof_not_enrolled",
                                         "LIVE_CLAIM_FETCH_FAILED"};
    const ClaimFailureClass plain{"fetch_failed", "claim_fetch", "LIVE_CLAIM_FETCH_FAILED"};
    const std::vector<Case> cases{
        {R"(401: {"code":"HUB_PROOF_INVALID"})", invalid},
        {"HUB_PROOF_NOT_ENROLLED then HUB_PROOF_INVALID", invalid},
        {"403 HUB_PROOF_NOT_ENROLLED", not_enrolled},
        {"hub_proof_invalid", plain},
        {"HUB_PROOF", plain},
        {"", plain},
        {"connect timed out", plain},
    };
    for (const auto& c : cases) EXPECT_EQ(claim_failure_class(c.text), c.want) << c.text;
}

// Entering a stage removes the session from the one before. The claim sets the row and the time,
// and both travel on to relay pending: s-1 is claimed at t0 + 5 s, so with the default deadline of
// 120 s it is due at t0 + 125 s, although it became relay pending at t0 + 115 s.
TEST_F(LiveReportTest, SessionsMoveFromPendingClaimToWatchToRelayPending) {
    const MonoTime t0 = clock_.mono();
    watch_note_pending_claim("row-1", "s-1", clock_);
    clock_.advance(5s);
    watch_note_claimed("row-1", "s-1", clock_);  // claim time t0 + 5 s
    EXPECT_TRUE(snapshot(clock_).pending_claims.empty()) << "claimed: no longer pending";
    clock_.advance(10s);
    watch_note_claimed("row-9", "s-1", clock_);  // second claim keeps row and time
    EXPECT_EQ(snapshot(clock_).watch.at("s-1"), (SessionMark{"row-1", t0 + 5s}));

    // Relay-pending takes over the watch mark unchanged: the deadline runs
    // from the claim, and the given row is not used.
    clock_.advance(100s);
    watch_note_relay_pending("row-9", "s-1", clock_);
    auto snap = snapshot(clock_);
    EXPECT_FALSE(snap.watch.contains("s-1"));
    EXPECT_EQ(snap.relay_pending.at("s-1"), (SessionMark{"row-1", t0 + 5s}));
    EXPECT_TRUE(is_relay_pending("s-1"));
    EXPECT_TRUE(relay_pending_due(t0 + 124s).empty());
    EXPECT_EQ(relay_pending_due(t0 + 125s), std::vector<std::string>{"s-1"});

    // Entering again changes nothing; an unknown session enters with now.
    watch_note_relay_pending("row-2", "s-1", clock_);
    watch_note_relay_pending("row-2", "s-2", clock_);
    snap = snapshot(clock_);
    EXPECT_EQ(snap.relay_pending.at("s-1"), (SessionMark{"row-1", t0 + 5s}));
    // The clock stands at 5 + 10 + 100 = 115 s, and s-2 had no watch mark to take over.
    EXPECT_EQ(snap.relay_pending.at("s-2"), (SessionMark{"row-2", t0 + 115s}));

    // Confirmation counts one active verdict for the stored row, once.
    EXPECT_TRUE(relay_confirm_verdict("s-1"));
    EXPECT_FALSE(relay_confirm_verdict("s-1"));
    EXPECT_FALSE(relay_confirm_verdict("never"));
    snap = snapshot(clock_);
    EXPECT_EQ(snap.rows.at("row-1").verdicts_active, 1U);
    EXPECT_FALSE(snap.rows.contains("row-2"));
    EXPECT_FALSE(is_relay_pending("s-1"));

    // A reported verdict ends both kinds of watch without counting.
    watch_note_claimed("row-2", "s-3", clock_);
    watch_note_verdicted("s-2");
    watch_note_verdicted("s-3");
    watch_note_verdicted("never");
    snap = snapshot(clock_);
    EXPECT_TRUE(snap.watch.empty());
    EXPECT_TRUE(snap.relay_pending.empty());
    EXPECT_FALSE(snap.rows.contains("row-2"));
}

// Pending claims are listed from age 20 s until they are dropped at 600 s, watched sessions from
// age 120 s on. The "old" marks date from t0 and the "new" ones from t0 + 20 s, so p-new is due at
// 40 s and gone at 620 s.
TEST_F(LiveReportTest, DueListsFollowTheirAgesAndTheVerdictKnob) {
    const MonoTime t0 = clock_.mono();
    watch_note_pending_claim("row-1", "p-old", clock_);
    watch_note_claimed("row-1", "w-old", clock_);
    clock_.advance(20s);
    watch_note_pending_claim("row-1", "p-new", clock_);
    watch_note_claimed("row-1", "w-new", clock_);
    struct Case {
        std::chrono::seconds at;  // from t0
        std::vector<std::string> claims;
        std::vector<std::string> watched;
    };
    // Keep these in rising time order: asking about a late instant removes expired claims for
    // good, so a case of 40 s placed after 619 s would miss p-old.
    const std::vector<Case> cases{
        {19s, {}, {}},
        {20s, {"p-old"}, {}},
        {40s, {"p-new", "p-old"}, {}},
        {120s, {"p-new", "p-old"}, {"w-old"}},
        {140s, {"p-new", "p-old"}, {"w-new", "w-old"}},
        {619s, {"p-new"}, {"w-new", "w-old"}},  // p-old reached 600 s and left
        {620s, {}, {"w-new", "w-old"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted(pending_claims_due(t0 + c.at)), c.claims) << c.at.count();
        EXPECT_EQ(sorted(watch_due_sessions(t0 + c.at)), c.watched) << c.at.count();
    }
    // The clock still reads t0 + 20 s, when p-new would be 0 s old. Nothing is pending because
    // pending_claims_due deleted the expired claims, not just left them out of its answer.
    EXPECT_TRUE(snapshot(clock_).pending_claims.empty());
    EXPECT_EQ(snapshot(clock_).watch.size(), 2U) << "due sessions stay watched";
    watch_note_pending_claim("row-1", "p-gone", clock_);
    watch_forget_pending_claim("p-gone");
    watch_forget_pending_claim("never");
    EXPECT_TRUE(snapshot(clock_).pending_claims.empty());

    // The deadline is the live knob, read at each call.
    LiveDebugParams knobs;
    // Marks hold the claim time, not a deadline, so a new value also applies to sessions already
    // watched. At t0 + 49 s, w-old is 49 s old and due, w-new 29 s old and not; w-new reaches 30 s
    // at t0 + 50 s, as relay pending.
    knobs.verdict_deadline_secs = 30;
    init_live_debug_params(knobs);
    EXPECT_EQ(sorted(watch_due_sessions(t0 + 49s)), std::vector<std::string>{"w-old"});
    watch_note_relay_pending("row-1", "w-new", clock_);
    EXPECT_EQ(relay_pending_due(t0 + 49s), std::vector<std::string>{});
    EXPECT_EQ(relay_pending_due(t0 + 50s), std::vector<std::string>{"w-new"});
}

TEST_F(LiveReportTest, AgesUseWholeSecondsAndNeverGoNegative) {
    clock_.advance(900ms);  // the claim at x.9 s
    const MonoTime seen = clock_.mono();
    watch_note_pending_claim("row-1", "s-1", clock_);
    // 19.2 s later the whole seconds differ by 20: due.
    EXPECT_EQ(pending_claims_due(seen + 19200ms), std::vector<std::string>{"s-1"});
    EXPECT_TRUE(pending_claims_due(seen + 19000ms).empty());
    // An instant before the mark is age 0, not a huge one.
    EXPECT_TRUE(pending_claims_due(seen - 1h).empty());
    // The early instant must not drop the claim either: a negative difference wrapped to a huge
    // unsigned age would pass the 600 s limit.
    EXPECT_EQ(snapshot(clock_).pending_claims.size(), 1U);
}

TEST_F(LiveReportTest, VerdictsAndWatchdogTimeoutsCountPerRow) {
    note_verdict("row-1", true);
    note_verdict("row-1", false);
    note_verdict("row-1", false);
    note_watchdog_timeout("row-1");
    note_watchdog_timeout("row-2");
    const auto snap = snapshot(clock_);
    RowHealth want;
    want.verdicts_active = 1;
    want.verdicts_failed = 2;
    want.watchdog_timeouts = 1;
    EXPECT_EQ(snap.rows.at("row-1"), want);
    RowHealth only_watchdog;
    only_watchdog.watchdog_timeouts = 1;
    EXPECT_EQ(snap.rows.at("row-2"), only_watchdog) << "a verdict or watchdog creates the row";
}

// The whole segment of a busy row, byte for byte as it goes on the wire.
TEST_F(LiveReportTest, SegmentOfAKnownRowIsExact) {
    clock_.set_now(UtcTime{std::chrono::seconds{1'748'766'615}} + 123456us);
    note_live_round("row-1", "fetch_failed", 0, clock_);
    clock_.advance(2s);
    note_live_round("row-1", "ok_rows", 3, clock_);
    note_live_round("row-2", "ok_rows", 1, clock_);
    // pending_verdicts adds up the row's watched and relay-pending sessions: s-1 is watched, s-2
    // and s-3 are relay pending, which makes 3. s-4 belongs to row-2.
    watch_note_claimed("row-1", "s-1", clock_);
    watch_note_claimed("row-1", "s-2", clock_);
    watch_note_relay_pending("row-1", "s-2", clock_);
    watch_note_relay_pending("row-1", "s-3", clock_);
    watch_note_claimed("row-2", "s-4", clock_);
    watch_note_pending_claim("row-1", "s-5", clock_);  // not a pending verdict
    note_verdict("row-1", true);
    note_verdict("row-1", false);
    note_watchdog_timeout("row-1");
    note_task_restart("live");
    note_task_restart("diag");
    note_task_restart("diag");
    note_task_restart("framepipe");
    note_diag_flush(false, 4, clock_);
    clock_.advance(500ms);
    const json framepipe = {{"v", 1}, {"enabled", true}, {"cameras", json::array()}};

    const auto seg = live_segment_for("row-1", framepipe, clock_);
    ASSERT_TRUE(seg);
    // nlohmann::json sorts object keys by default, so the dump is stable; a new field must go into
    // the expected text at its alphabetical place.
    EXPECT_EQ(
        seg->dump(),
        R"({"live_status_report":{"claim_fetch_fail_streak":0,"diag_flush_fail_streak":1,)"
        R"("diag_last_flush_ok_at":null,"diag_queue_depth":4,"diag_reporting_disabled":false,)"
        R"("diag_task_restarts":2,"framepipe":{"cameras":[],"enabled":true,"v":1},)"
        R"("last_claim_outcome":"ok_rows","last_claim_rows":3,)"
        R"("last_round_at":"2025-06-01T08:30:17.123456+00:00","live_task_restarts":1,)"
        R"("pending_verdicts":3,"rounds":2,"sent_at":"2025-06-01T08:30:17.623456+00:00",)"
        R"("v":1,"verdicts_active":1,"verdicts_failed":1,"watchdog_timeouts":1}})");

    // Without a frame-pipeline object the key is left out; a non-object counts
    // as none.
    const auto bare = live_segment_for("row-2", std::nullopt, clock_);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->at("live_status_report").contains("framepipe"));
    EXPECT_EQ(bare->at("live_status_report").at("pending_verdicts"), 1);
    EXPECT_FALSE(live_segment_for("row-2", json("x"), clock_)
                     ->at("live_status_report")
                     .contains("framepipe"));
}

// Without stored facts there is a segment only if a frame-pipeline object is given. The facts then
// come from a zero row, with null for a round time and outcome that don't exist yet.
TEST_F(LiveReportTest, SegmentOfAnUnknownRowNeedsTheFramePipeline) {
    EXPECT_EQ(live_segment_for("row-9", std::nullopt, clock_), std::nullopt);
    EXPECT_EQ(live_segment_for("row-9", json::array(), clock_), std::nullopt);
    // Marks of the row count even without its row of facts.
    watch_note_relay_pending("row-9", "s-1", clock_);
    clock_.set_now(UtcTime{std::chrono::seconds{1'748'766'615}});
    const auto seg = live_segment_for("row-9", json{{"v", 1}}, clock_);
    ASSERT_TRUE(seg);
    const json& r = seg->at("live_status_report");
    EXPECT_EQ(r.at("rounds"), 0);
    EXPECT_EQ(r.at("last_round_at"), nullptr);
    EXPECT_EQ(r.at("last_claim_outcome"), nullptr);
    EXPECT_EQ(r.at("pending_verdicts"), 1);
    EXPECT_EQ(r.at("framepipe"), (json{{"v", 1}}));
    EXPECT_EQ(r.at("sent_at"), "2025-06-01T08:30:15+00:00") << "no fraction when zero";
    EXPECT_FALSE(snapshot(clock_).rows.contains("row-9")) << "the zero row is not stored";
}

// The fraction is printed in groups of three digits, as few as lose nothing: 120 ms gives .120,
// and 1 ns needs nine digits.
TEST_F(LiveReportTest, SentAtShowsTheFractionExactly) {
    const UtcTime base{std::chrono::seconds{1'748'766'615}};
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases{
        {0ns, "2025-06-01T08:30:15+00:00"},
        {120ms, "2025-06-01T08:30:15.120+00:00"},
        {123456us, "2025-06-01T08:30:15.123456+00:00"},
        {1ns, "2025-06-01T08:30:15.000000001+00:00"},
    };
    // Makes row-1 known; otherwise the calls below would return no segment to dereference.
    note_live_round("row-1", "ok_empty", 0, clock_);
    for (const auto& [frac, want] : cases) {
        clock_.set_now(base + frac);
        EXPECT_EQ(
            live_segment_for("row-1", std::nullopt, clock_)->at("live_status_report").at("sent_at"),
            want);
    }
}

// The segment's value replaces an equal key of the body, here "old", and other keys stay. If
// either side isn't an object, the body comes back unchanged.
TEST_F(LiveReportTest, MergeCopiesTheSegmentOnlyIntoAnObject) {
    const json seg = {{"live_status_report", {{"v", 1}}}};
    const json body = {{"name", "pack-01"}, {"live_status_report", "old"}};
    EXPECT_EQ(merge_live_segment(body, seg),
              (json{{"name", "pack-01"}, {"live_status_report", {{"v", 1}}}}));
    EXPECT_EQ(merge_live_segment(body, std::nullopt), body);
    EXPECT_EQ(merge_live_segment(body, json::array({1})), body);
    EXPECT_EQ(merge_live_segment(json::array(), seg), json::array());
    EXPECT_EQ(merge_live_segment(json("text"), seg), json("text"));
}

// heartbeat_due both answers and records: true starts a new 300 s period for the key, false
// changes nothing. So the call at 299 s doesn't delay the one at 300 s, and the next period ends
// at 600 s.
TEST_F(LiveReportTest, HeartbeatIsDueOncePerFiveMinutesPerKey) {
    EXPECT_TRUE(heartbeat_due("row-1", clock_));
    EXPECT_TRUE(heartbeat_due("row-2", clock_)) << "keys are independent";
    clock_.advance(299s);
    EXPECT_FALSE(heartbeat_due("row-1", clock_));
    clock_.advance(1s);
    EXPECT_TRUE(heartbeat_due("row-1", clock_));
    EXPECT_TRUE(heartbeat_due("row-2", clock_));
    clock_.advance(299s);
    EXPECT_FALSE(heartbeat_due("row-1", clock_)) << "the period restarts when due";
    // An unknown row still restarts its period but has no line.
    EXPECT_EQ(heartbeat_message("row-1"), std::nullopt);
}

// Marks are added up when the line is built, so s-1, watched before row-1 had any facts, shows as
// 待裁=1 once the watchdog timeout has created the row.
TEST_F(LiveReportTest, HeartbeatLineIsExact) {
    watch_note_claimed("row-1", "s-1", clock_);  // a mark alone makes no row
    EXPECT_EQ(heartbeat_message("row-1"), std::nullopt);
    note_watchdog_timeout("row-1");
    EXPECT_EQ(heartbeat_message("row-1"),
              "直播循环存活：rounds=0 最近领取=none（0 行）待裁=1 回执 active=0 failed=0 "
              "看门狗自裁=1 diag连败=0 diag队列=0");
    note_live_round("row-1", "ok_rows", 12, clock_);
    watch_note_relay_pending("row-1", "s-2", clock_);
    watch_note_claimed("row-2", "s-3", clock_);
    note_verdict("row-1", true);
    note_verdict("row-1", false);
    note_verdict("row-1", false);
    // The diag streak and depth belong to the whole report, not to a row.
    note_diag_flush(false, 250, clock_);
    note_diag_flush(false, 251, clock_);
    EXPECT_EQ(heartbeat_message("row-1"),
              "直播循环存活：rounds=1 最近领取=ok_rows（12 行）待裁=2 回执 active=1 failed=2 "
              "看门狗自裁=1 diag连败=2 diag队列=251");
}

}  // namespace
}  // namespace plenwarth::live_report
