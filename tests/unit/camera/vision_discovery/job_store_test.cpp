/*
 * Drives the job helpers against a scripted store that answers from a prepared list and records
 * the calls, so that tests can check outcomes, bodies and log lines. Progress writes come from the
 * checkpoint helper, which retries them, and from the heartbeat wait, which repeats them; terminal
 * writes come from failing or abandoning a job. Each helper that writes takes a run made of a
 * clock and a stop token. A heartbeat wait can return before its work ends, so tests where that
 * happens then wait for the shared task group to go idle.
 */
#include "camera/vision_discovery/job_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task_group.hpp"
#include "base/time.hpp"
#include "support/core/log_capture.hpp"
#include "support/video/scripted_discovery_store.hpp"

namespace plenwarth::vision_discovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedDiscoveryStore;
using Op = ScriptedDiscoveryStore::Op;
using PWO = ProgressWriteOutcome;

// The first two values are the job id and attempt token that a terminal call must carry.
const ClaimedJob kJob{"job-1", "tok-1", "", ""};

// Both are matched as parts of captured lines, so they must stay contained in the logged text;
// CheckpointLogLinesCarryTheirFields pins the full lines.
constexpr const char* kRetryLanded = "检查点回写重试后落行";
constexpr const char* kRefused = "检查点回写被拒，进入有界重试复核";

TEST(DiscoveryJobStore, FailedBodyAndDetailJson) {
    // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC; the extra 120 ms shows
    // that the fraction is printed with nine digits.
    ManualClock clock(UtcTime{std::chrono::seconds{1'700'000'000}} + 120ms);
    const json body = terminal_failed_body(
        JobFailure::NvrUnreachable, FailureDetail{"connect", {80, 8000}, "refused", 401}, clock);
    // Comparing text works because nlohmann::json sorts object keys, so the order is alphabetical
    // whatever the order of insertion. The top-level stage is null, and the stage that failed
    // appears only inside failure_detail.
    EXPECT_EQ(body.dump(),
              R"({"failure_detail":{"code":"refused","http_status":401,"stage":"connect",)"
              R"("tried_ports":[80,8000]},"failure_reason":"nvr_unreachable",)"
              R"("finished_at":"2023-11-14T22:13:20.120000000+00:00",)"
              R"("heartbeat_at":"2023-11-14T22:13:20.120000000+00:00","stage":null,)"
              R"("status":"failed"})");
    // Only "stage" when nothing else is known.
    EXPECT_EQ(to_json(FailureDetail{"scan", {}, std::nullopt, std::nullopt}).dump(),
              R"({"stage":"scan"})");
    // The same text is sent as failure_reason, as the abandon test checks for attempt_fenced.
    EXPECT_EQ(to_string(JobFailure::AttemptFenced), "attempt_fenced");
    EXPECT_EQ(to_string(JobFailure::CredentialMissing), "credential_missing");
}

TEST(DiscoveryJobStore, FailJobMapsTheTerminalAnswer) {
    ManualClock clock;
    // Only a true answer gives Failed. A refusal and a call that errors both give Fenced, since
    // neither confirms that this failure was written.
    const std::pair<Result<bool>, DiscoveryOutcome> cases[] = {
        {true, DiscoveryOutcome::Failed},
        {false, DiscoveryOutcome::Fenced},  // the row is final already
        {fail("timeout"), DiscoveryOutcome::Fenced},
    };
    for (const auto& [answer, want] : cases) {
        ScriptedDiscoveryStore store;
        store.script_terminal({answer});
        EXPECT_EQ(fail_job(store, kJob, JobFailure::AuthFailed, {"login", {}, {}, {}}, {clock, {}}),
                  want);
        const auto calls = store.calls(Op::Terminal);
        // One call is expected even after an error: unlike write_checkpoint, fail_job does not
        // retry.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].job_id, "job-1");
        EXPECT_EQ(calls[0].attempt_token, "tok-1");
        EXPECT_EQ(calls[0].body["failure_reason"], "auth_failed");
    }
}

TEST(DiscoveryJobStore, CheckpointRefusalSequences) {
    // Each refused write logs one warning, so warnings equals writes when nothing is accepted and
    // is one less when the last write lands. The retry line appears only when a write lands after
    // a refusal.
    struct Case {
        const char* why;
        std::vector<PWO> script;
        std::uint32_t attempts;
        CheckpointResult want;
        std::size_t writes;
        std::size_t warnings;
        std::size_t retry_infos;
    };
    // The last refusal decides the flag in rejected: true after a transient one, false after a
    // suspected fence. In the fourth row two transients come first, yet the closing fence gives
    // rejected(false). An accepted answer passes its own value on to written, as false does in the
    // last row.
    const Case cases[] = {
        {"first accepted: quiet",
         {PWO::accepted(true)},
         3,
         CheckpointResult::written(true),
         1,
         0,
         0},
        {"0 attempts is one",
         {PWO::transient("timeout")},
         0,
         CheckpointResult::rejected(true),
         1,
         1,
         0},
        {"three transient",
         {PWO::transient("a"), PWO::transient("b"), PWO::transient("c")},
         3,
         CheckpointResult::rejected(true),
         3,
         3,
         0},
        {"last refusal a fence",
         {PWO::transient("a"), PWO::transient("b"), PWO::fence_suspect()},
         3,
         CheckpointResult::rejected(false),
         3,
         3,
         0},
        {"fence then accepted",
         {PWO::fence_suspect(), PWO::accepted(false)},
         3,
         CheckpointResult::written(false),
         2,
         1,
         1},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        ScriptedDiscoveryStore store;
        store.script_progress(c.script);
        test::LogCapture log;
        // A manual clock: the back-off is waited on the clock's time, which
        // a helper thread moves along.
        std::atomic<bool> done = false;
        // The loop moves the clock by at most 2000 x 250 ms = 500 s, and a wait of 1 s on that
        // clock passes after four steps. The thread is declared after done, so it is joined before
        // done is destroyed.
        std::jthread mover([&] {
            for (int i = 0; i < 2000 && !done; ++i) {
                clock.advance(250ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto got = write_checkpoint(store, kJob, "scanning", json{{"devices_found", 0}},
                                          c.attempts, 1s, {clock, {}});
        // Lets the mover leave its loop early, so the join at the end of the case is short.
        done = true;
        EXPECT_EQ(got, c.want) << c.why;
        const auto writes = store.calls(Op::Progress);
        EXPECT_EQ(writes.size(), c.writes) << c.why;
        // A retry must repeat the same stage and body.
        for (const auto& w : writes) {
            EXPECT_EQ(w.stage, "scanning");
            EXPECT_EQ(w.body, (json{{"devices_found", 0}}));
        }
        EXPECT_EQ(log.count(kRefused), c.warnings) << c.why;
        EXPECT_EQ(log.count(kRetryLanded), c.retry_infos) << c.why;
    }
}

TEST(DiscoveryJobStore, CheckpointLogLinesCarryTheirFields) {
    ScriptedDiscoveryStore store;
    store.script_progress({PWO::transient("http_503"), PWO::accepted(false)});
    test::LogCapture log;
    // The real clock needs no helper thread here, because the back-off is only 1 ms.
    const auto got =
        write_checkpoint(store, kJob, "enumerating", json::object(), 3, 1ms, {*system_clock(), {}});
    EXPECT_EQ(got, CheckpointResult::written(false));
    EXPECT_EQ(log.matching(kRefused),
              std::vector<std::string>{
                  "warning vision discovery: 检查点回写被拒，进入有界重试复核 job_id=job-1 "
                  "stage=enumerating attempt=1 outcome=Transient(http_503)"});
    // The refusal line carries the number of the refused attempt, 1, and this line the number of
    // the attempt that landed, 2.
    EXPECT_EQ(log.matching(kRetryLanded),
              std::vector<std::string>{
                  "info vision discovery: 检查点回写重试后落行（前次拒绝为瞬时/误报），续跑 "
                  "job_id=job-1 stage=enumerating attempt=2"});
}

TEST(DiscoveryJobStore, AbandonResultIgnoresTheAnswer) {
    struct Case {
        bool unreachable;
        Result<bool> answer;
        DiscoveryOutcome want;
        const char* line;
    };
    // The unreachable flag alone picks the outcome and the code; the store's answer changes only
    // the message and its level. In the third row the terminal write succeeds, yet the result is
    // still WriteUnreachable.
    const Case cases[] = {
        {false, true, DiscoveryOutcome::Fenced,
         "info vision discovery: 检查点停手，已落 attempt_fenced 对账终局 job_id=job-1 "
         "code=fence_attested"},
        {false, fail("connect refused"), DiscoveryOutcome::Fenced,
         "warning vision discovery: 对账终局未达云端（best-effort，写路未恢复）: connect refused "
         "job_id=job-1 code=fence_attested"},
        {true, true, DiscoveryOutcome::WriteUnreachable,
         "info vision discovery: 检查点停手，已落 attempt_fenced 对账终局 job_id=job-1 "
         "code=write_unreachable"},
        {true, false, DiscoveryOutcome::WriteUnreachable,
         "info vision discovery: 对账终局被云端条件拒（行已终局/已被接管），真栅栏形态、不再写 "
         "job_id=job-1 code=write_unreachable"},
    };
    for (const auto& c : cases) {
        ScriptedDiscoveryStore store;
        store.script_terminal({c.answer});
        test::LogCapture log;
        EXPECT_EQ(
            abandon_at_checkpoint(store, kJob, "probing", c.unreachable, {*system_clock(), {}}),
            c.want);
        // The whole capture is compared, so a second log line from this path would fail the test.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        const auto calls = store.calls(Op::Terminal);
        ASSERT_EQ(calls.size(), 1u);
        // The reason is attempt_fenced for both values of the flag; only the detail code tells
        // them apart.
        EXPECT_EQ(calls[0].body["failure_reason"], "attempt_fenced");
        EXPECT_EQ(calls[0].body["failure_detail"],
                  (json{{"stage", "probing"},
                        {"code", c.unreachable ? "write_unreachable" : "fence_attested"}}));
    }
}

TEST(DiscoveryJobStore, NoStoreCallStartsAfterTheJobIsStopped) {
    std::stop_source stop;
    // The stop comes before the first helper runs, so each one must return its result without
    // reaching the store.
    stop.request_stop();
    const JobRun run{*system_clock(), stop.get_token()};
    ScriptedDiscoveryStore store;
    EXPECT_EQ(fail_job(store, kJob, JobFailure::NvrUnreachable, {"x", {}, {}, {}}, run),
              DiscoveryOutcome::Fenced);
    // This equals the result of a final fence refusal, so the value alone does not tell a caller
    // which of the two happened.
    EXPECT_EQ(write_checkpoint(store, kJob, "s", json::object(), 3, 1ms, run),
              CheckpointResult::rejected(false));
    EXPECT_EQ(abandon_at_checkpoint(store, kJob, "s", true, run),
              DiscoveryOutcome::WriteUnreachable);
    // Stopped is reported in place of the work's value. The work ends when told, or after 500
    // sleeps of 2 ms, so the group can go idle within the 5 s allowed below.
    const auto waited = await_with_heartbeat(
        store, kJob, "s", json::object(),
        [](std::stop_token t) {
            for (int i = 0; i < 500 && !t.stop_requested(); ++i) std::this_thread::sleep_for(2ms);
            return 1;
        },
        5s, 1ms, run);
    EXPECT_EQ(waited, std::unexpected(HeartbeatStop::Stopped));
    EXPECT_TRUE(store.calls().empty());
    EXPECT_TRUE(discovery_tasks().wait_idle(5s));
}

TEST(DiscoveryJobStore, WatchdogStopsAWaitAndItsWork) {
    ScriptedDiscoveryStore store;
    std::stop_source watchdog;
    std::atomic<bool> work_saw_stop = false;
    std::jthread fire([&] {
        std::this_thread::sleep_for(100ms);
        watchdog.request_stop();
    });
    // Deadline and heartbeat period are both 30 s and the work lasts at least 5 s unless stopped,
    // so the stop after 100 ms is what ends the wait, before a heartbeat is due.
    const auto waited =
        await_with_heartbeat(store, kJob, "probing", json::object(),
                             [&work_saw_stop](std::stop_token t) {
                                 for (int i = 0; i < 1000 && !t.stop_requested(); ++i)
                                     std::this_thread::sleep_for(5ms);
                                 // Stays false if the loop runs out its 1000 sleeps without the
                                 // stop reaching the work's own token.
                                 work_saw_stop = t.stop_requested();
                                 return 0;
                             },
                             30s, 30s, {*system_clock(), watchdog.get_token()});
    EXPECT_EQ(waited, std::unexpected(HeartbeatStop::Stopped));
    // The work may still be running when the wait returns, so its flag is read only once the group
    // is idle.
    ASSERT_TRUE(discovery_tasks().wait_idle(5s));
    EXPECT_TRUE(work_saw_stop);
    EXPECT_TRUE(store.calls().empty());
}

// Work that ends when told or after `limit`.
auto sleeper(std::chrono::milliseconds limit) {
    // The limit is captured by value because the lambda outlives this call. Its time counts from
    // when the work starts, not from when sleeper is called.
    return [limit](std::stop_token t) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!t.stop_requested() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return std::string("done");
    };
}

TEST(DiscoveryJobStore, HeartbeatStreakTable) {
    struct Case {
        const char* why;
        std::vector<PWO> script;
        std::expected<std::string, HeartbeatStop> want;
        std::size_t writes;  // at least this many heartbeats
    };
    // Two suspected fences end the wait unless an accepted write comes between them; a transient
    // refusal neither counts nor resets. In the first row the count goes 1, 1, 2, so the third
    // write fences. In the last row each accepted write sets it back to 0, it never reaches 2, and
    // the deadline ends the wait.
    const Case cases[] = {
        {"fence, transient, fence: fenced at the third",
         {PWO::fence_suspect(), PWO::transient("t"), PWO::fence_suspect()},
         std::unexpected(HeartbeatStop::Fenced),
         3},
        {"two fences in a row",
         {PWO::fence_suspect(), PWO::fence_suspect()},
         std::unexpected(HeartbeatStop::Fenced),
         2},
        {"fence, accepted, fence: runs to its deadline",
         {PWO::fence_suspect(), PWO::accepted(true), PWO::fence_suspect(), PWO::accepted(false),
          PWO::fence_suspect(), PWO::accepted(false), PWO::fence_suspect(), PWO::accepted(false),
          PWO::fence_suspect(), PWO::accepted(false), PWO::fence_suspect(), PWO::accepted(false)},
         std::unexpected(HeartbeatStop::Deadline),
         3},
    };
    for (const auto& c : cases) {
        ScriptedDiscoveryStore store;
        store.script_progress(c.script);
        test::LogCapture log;
        // A 400 ms deadline over a 40 ms period allows about ten heartbeats, so the twelve answers
        // of the last row suffice. The work would take 5 s and cannot finish first.
        const auto got = await_with_heartbeat(store, kJob, "scanning", json{{"devices_found", 0}},
                                              sleeper(5s), 400ms, 40ms, {*system_clock(), {}});
        EXPECT_EQ(got, c.want) << c.why;
        EXPECT_GE(store.count(Op::Progress), c.writes) << c.why;
        for (const auto& w : store.calls(Op::Progress))
            EXPECT_EQ(w.body, (json{{"devices_found", 0}})) << c.why;
        EXPECT_GE(log.count("心跳回写遇栅栏嫌疑"), 1u) << c.why;
        // Keeps work left over from one case from overlapping the next.
        ASSERT_TRUE(discovery_tasks().wait_idle(5s)) << c.why;
    }
}

TEST(DiscoveryJobStore, QuickWorkSendsNoHeartbeat) {
    ScriptedDiscoveryStore store;
    // The first heartbeat is due after 2 s and the work ends after about 20 ms, so a count of zero
    // also shows that none is sent at the start.
    const auto got = await_with_heartbeat(store, kJob, "scanning", json::object(), sleeper(20ms),
                                          10s, 2s, {*system_clock(), {}});
    EXPECT_EQ(got, std::string("done"));
    EXPECT_EQ(store.count(Op::Progress), 0u);
}

TEST(DiscoveryJobStore, HeartbeatsArePeriodicWithoutCatchUp) {
    // Each heartbeat takes 150 ms against a 100 ms period: the overdue tick
    // goes out as soon as the write returns, and the next comes one period
    // later, never a burst of missed ticks.
    ScriptedDiscoveryStore store;
    // One transient answer is scripted and one matching log line is expected, though at least
    // three writes go out.
    store.script_progress({PWO::transient("slow")});
    store.delay_answers(150ms);
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto got = await_with_heartbeat(store, kJob, "probing", json::object(), sleeper(5s),
                                          900ms, 100ms, {*system_clock(), {}});
    EXPECT_EQ(got, std::unexpected(HeartbeatStop::Deadline));
    const auto writes = store.calls(Op::Progress);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_GE(writes[0].at - start, 90ms);  // the first one period after the start
    // An answer takes 150 ms, so 140 ms leaves 10 ms of slack for timing.
    for (std::size_t i = 1; i < writes.size(); ++i)
        EXPECT_GE(writes[i].at - writes[i - 1].at, 140ms) << i;  // one write at a time
    // Writes start near 100, 250, 400, 550, 700 and 850 ms, which makes six before the 900 ms
    // deadline; the bound leaves room for one more.
    EXPECT_LE(writes.size(), 7u);
    EXPECT_EQ(
        log.matching("心跳回写瞬时拒绝"),
        std::vector<std::string>{"warning vision discovery: 心跳回写瞬时拒绝（续等，相位预算兜底） "
                                 "job_id=job-1 stage=probing class=slow"});
    ASSERT_TRUE(discovery_tasks().wait_idle(5s));
}

}  // namespace
}  // namespace plenwarth::vision_discovery
