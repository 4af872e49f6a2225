/*
 * Runs the stall rounds for the primary recorder and for extra cameras on a hand-moved clock, so
 * ages of many minutes are reached without waiting. A primary round compares the age of the
 * recording with a limit derived from the segment length. On a stall it flags the handle, sets its
 * status to Error, stops the task and notes generation and segment time in the marks. Later rounds
 * use those marks to avoid declaring one generation twice and to tell a new segment from the old
 * one. An extra round works on a child handle and carries a single kept segment time instead of
 * marks.
 */
#include "packvideo/dezizidado/watchdog.hpp"

#include <gtest/gtest.h>

#include "base/stop_wait.hpp"
#include "base/stoppable_task.hpp"
#include "base/time.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using test::eventually;

// A recorder task that runs until it is asked to stop (bounded).
StoppableTask idle_recorder() {
    // The sleep runs on the real clock, so moving the manual clock does not end it. Its 60 s
    // exceed the 20 s the tests wait for a task, so one that finishes in that time was stopped and
    // did not simply run out.
    return StoppableTask([](std::stop_token stop) { sleep_for(*system_clock(), 60s, stop); });
}

// One manual clock serves the handles and the rounds, so an age set up by a test is exactly the
// age a round sees. Time stands still until a test advances it, which lets a row sit on the very
// second of a limit.
class Watchdog : public ::testing::Test {
protected:
    // The recorder tasks of a case are let go with a stop request when it
    // ends; they end before the program does.
    void TearDown() override { EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20})); }
    // Counts back from the clock's present reading, so after an advance the same argument names a
    // later instant.
    UtcTime ago(int secs) const { return clock_->now() - seconds{secs}; }
    std::optional<UtcTime> ago(std::optional<int> secs) const {
        // An empty age stays empty, which lets a table row say that no such time exists.
        if (!secs) return std::nullopt;
        return ago(*secs);
    }
    void set_status(DeziZidadoHandle& h, RecorderState state, std::optional<int> last_seg_ago) {
        // The known detail text lets a test see whether a round rewrote the status. The segment
        // time is set in a second step, and an empty age clears it, so nothing from an earlier
        // call remains.
        h.set_status(state, "before");
        h.update_status([&](RecorderStatus& s) { s.last_segment_at = ago(last_seg_ago); });
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
};

TEST(StallDetail, NamesWholeMinutesOfTheThreshold) {
    struct Case {
        std::uint32_t segment_seconds;
        std::uint32_t threshold;
        const char* minutes;
    };
    // The rows fit a limit of four segment lengths with a floor of 300 s: 75 s gives 300 and 76 s
    // gives 304. The message drops the remainder of the division by 60, so 304 s still reads as 5
    // minutes.
    for (const auto& c :
         {Case{60, 300, "5"}, Case{75, 300, "5"}, Case{76, 304, "5"}, Case{120, 480, "8"}}) {
        SCOPED_TRACE(c.segment_seconds);
        EXPECT_EQ(stall_limit_secs(c.segment_seconds), c.threshold);
        EXPECT_EQ(stall_detail(c.threshold), std::string("录像已停摆：超过 ") + c.minutes +
                                                 " 分钟没有新片段产生，已自动重启录像；请检查摄像头"
                                                 "与网络，若反复出现请发送诊断报告");
    }
}

TEST_F(Watchdog, PrimaryDetection) {
    // Ages are seconds before the clock's reading. stalled_generation is the mark an earlier round
    // would have left, empty if there was no stall.
    struct Case {
        const char* name;
        std::uint32_t segment_seconds;
        int spawned_ago;
        std::optional<int> last_segment_ago;
        std::optional<int> baseline_ago;
        RecorderState state;
        std::uint64_t generation;
        std::optional<std::uint64_t> stalled_generation;
        bool declared;
    };
    const auto R = RecorderState::Recording;
    // A stall needs an age above the limit, counted from the latest of spawn, newest segment and
    // baseline. With these at 1000, 900 and 100 s ago the age is 100 s and nothing is declared;
    // with the baseline at 301 s it is. The last rows hold the other conditions: the state must be
    // Recording, and the generation must not be 0 or the one already marked.
    const Case cases[] = {
        {"60 s: exactly T since the newest segment", 60, 1000, 300, {}, R, 1, {}, false},
        {"60 s: T + 1", 60, 1000, 301, {}, R, 1, {}, true},
        {"75 s: still 300 s", 75, 1000, 301, {}, R, 1, {}, true},
        {"76 s: 304 s is exactly T", 76, 1000, 304, {}, R, 1, {}, false},
        {"76 s: 305 s", 76, 1000, 305, {}, R, 1, {}, true},
        {"120 s: 480 s is exactly T", 120, 1000, 480, {}, R, 1, {}, false},
        {"120 s: 481 s", 120, 1000, 481, {}, R, 1, {}, true},
        {"spawned exactly T ago, nothing written", 60, 300, {}, {}, R, 1, {}, false},
        {"spawned T + 1 ago, nothing written: age from the spawn", 60, 301, {}, {}, R, 1, {}, true},
        {"spawned less than T ago, old segment", 60, 200, 5000, {}, R, 1, {}, false},
        {"baseline later than the segment: age from the baseline",
         60,
         1000,
         900,
         100,
         R,
         1,
         {},
         false},
        {"baseline later than the segment, older than T", 60, 1000, 900, 301, R, 1, {}, true},
        {"baseline only", 60, 1000, {}, 301, R, 1, {}, true},
        {"Stopped between retries", 60, 1000, 900, {}, RecorderState::Stopped, 1, {}, false},
        {"Error", 60, 1000, 900, {}, RecorderState::Error, 1, {}, false},
        {"NoCamera", 60, 1000, 900, {}, RecorderState::NoCamera, 1, {}, false},
        {"generation 0", 60, 1000, 900, {}, R, 0, {}, false},
        {"already declared for this generation", 60, 1000, 900, {}, R, 2, 2, false},
        {"declared for an earlier generation", 60, 1000, 900, {}, R, 3, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // A fresh handle per row, because the stalled flag, the Error status and the baseline
        // would otherwise carry over into the next row.
        auto handle = DeziZidadoHandle::create(clock_);
        set_status(*handle, c.state, c.last_segment_ago);
        if (c.baseline_ago) handle->advance_segment_baseline(ago(*c.baseline_ago));
        StallMarks marks{c.stalled_generation, std::nullopt};
        std::optional<UtcTime> spawned_at = ago(c.spawned_ago);
        auto task = idle_recorder();

        // The marks and the spawn time are in-out arguments: a round that declares a stall fills
        // the first and empties the second.
        const bool declared = watchdog_primary_round(*handle, c.segment_seconds, c.generation,
                                                     marks, spawned_at, &task, *clock_);

        EXPECT_EQ(declared, c.declared);
        EXPECT_EQ(handle->is_stalled(), c.declared);
        const auto threshold = stall_limit_secs(c.segment_seconds);
        if (c.declared) {
            EXPECT_EQ(marks.stalled_generation, c.generation);
            // The mark holds the segment's own time even when the age came from the baseline or
            // the spawn. With the segment 900 s and the baseline 301 s ago it is the time 900 s
            // ago; without a segment it stays empty. Clearing compares against it later.
            EXPECT_EQ(marks.stall_segment_time, ago(c.last_segment_ago));
            // With the spawn time gone, detection rests until the recorder has been spawned again.
            EXPECT_FALSE(spawned_at);
            EXPECT_EQ(handle->status().state, RecorderState::Error);
            EXPECT_EQ(handle->status().detail, stall_detail(threshold));
            EXPECT_TRUE(task.wait_finished(*system_clock(), 20s));  // asked to stop
            // Must be fatal on failure, because the next check indexes the first matching line.
            ASSERT_EQ(log.count("看门狗检出录像停摆"), 1u);
            EXPECT_NE(log.matching("看门狗检出录像停摆")[0].find("阈值 " +
                                                                 std::to_string(threshold) + "s"),
                      std::string::npos);
        } else {
            // A round that declares nothing must leave marks, spawn time, status and the running
            // task as they were, and stay silent in the log.
            EXPECT_EQ(marks.stalled_generation, c.stalled_generation);
            EXPECT_EQ(spawned_at, ago(c.spawned_ago));
            EXPECT_EQ(handle->status().detail, "before");
            EXPECT_FALSE(task.finished());
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST_F(Watchdog, TheStallLineAndTheStoppedTask) {
    test::LogCapture log;
    set_status(*handle_, RecorderState::Recording, 400);
    StallMarks marks;
    std::optional<UtcTime> spawned_at = ago(1000);
    auto task = idle_recorder();
    ASSERT_TRUE(watchdog_primary_round(*handle_, 60, 7, marks, spawned_at, &task, *clock_));
    // The whole line is compared, so it also fixes the generation passed in, the limit in seconds
    // and the segment time in RFC 3339 form.
    EXPECT_EQ(log.matching("看门狗"),
              std::vector<std::string>{
                  "error dezizidado: 看门狗检出录像停摆（第 7 代，阈值 300s，最近片段 Some(" +
                  format_rfc3339(ago(400)) + ")），abort 录像任务待重拉"});
    EXPECT_TRUE(task.wait_finished(*system_clock(), 20s));

    // Without any segment the line says None.
    auto other = DeziZidadoHandle::create(clock_);
    set_status(*other, RecorderState::Recording, std::nullopt);
    StallMarks none;
    spawned_at = ago(1000);
    auto task2 = idle_recorder();
    ASSERT_TRUE(watchdog_primary_round(*other, 60, 1, none, spawned_at, &task2, *clock_));
    // Both rounds write into the same capture. The first line carries Some(...), so this single
    // match belongs to the second round.
    EXPECT_EQ(log.count("最近片段 None）"), 1u);
    EXPECT_FALSE(none.stall_segment_time);
}

// The segment is 5000 s old, far above the 300 s limit, so the absent spawn time, absent task or
// ended task is what holds detection back. The rows can share a handle because none of them marks
// it stalled.
TEST_F(Watchdog, DetectionNeedsARunningPrimary) {
    set_status(*handle_, RecorderState::Recording, 5000);
    struct Case {
        const char* name;
        bool spawned;
        enum { None, Running, Finished } task;
    };
    for (const auto& c :
         {Case{"no spawn time", false, Case::Running}, Case{"no recorder", true, Case::None},
          Case{"its task has ended", true, Case::Finished}}) {
        SCOPED_TRACE(c.name);
        StallMarks marks;
        std::optional<UtcTime> spawned_at;
        if (c.spawned) spawned_at = ago(5000);
        StoppableTask task =
            c.task == Case::Finished ? StoppableTask([](std::stop_token) {}) : idle_recorder();
        if (c.task == Case::Finished) {
            // The task must have ended before the round looks at it, or it could still count as
            // running and the stall would be declared.
            ASSERT_TRUE(task.wait_finished(*system_clock(), 20s));
        }
        // In the row without a recorder a task exists but is not handed over; the round gets a
        // null pointer.
        EXPECT_FALSE(watchdog_primary_round(*handle_, 60, 1, marks, spawned_at,
                                            c.task == Case::None ? nullptr : &task, *clock_));
        EXPECT_FALSE(handle_->is_stalled());
    }
}

TEST_F(Watchdog, PrimaryClearing) {
    struct Case {
        const char* name;
        RecorderState state;
        std::optional<int> last_segment_ago;
        std::optional<int> stall_segment_ago;
        bool cleared;
        const char* line;
    };
    const auto R = RecorderState::Recording;
    // A stall ends in two ways: the state is NoCamera or FfmpegMissing, whatever the segments say,
    // or a segment is later than the marked one. A segment from 20 s ago beats a mark from 500 s
    // ago even in Error, the state a declared stall itself sets. If the mark is empty, having a
    // segment is enough; the same segment or none leaves the stall in place.
    const Case cases[] = {
        {"camera gone", RecorderState::NoCamera, 500, 500, true,
         "info dezizidado: 本地状态已转为 NoCamera，停摆标记已清除（以本地硬故障为当前根因）"},
        {"video tool gone",
         RecorderState::FfmpegMissing,
         {},
         500,
         true,
         "info dezizidado: 本地状态已转为 FfmpegMissing，停摆标记已清除（以本地硬故障为当前根因）"},
        {"a newer segment", R, 20, 500, true, "info dezizidado: 录像片段恢复流动，停摆标记已清除"},
        {"a newer segment while in Error", RecorderState::Error, 20, 500, true,
         "info dezizidado: 录像片段恢复流动，停摆标记已清除"},
        {"a segment, none seen at the stall",
         R,
         20,
         {},
         true,
         "info dezizidado: 录像片段恢复流动，停摆标记已清除"},
        {"the same segment", R, 500, 500, false, nullptr},
        {"no segment at all", R, {}, 500, false, nullptr},
        {"no segment, none at the stall", RecorderState::Stopped, {}, {}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto handle = DeziZidadoHandle::create(clock_);
        handle->set_stalled(true);
        set_status(*handle, c.state, c.last_segment_ago);
        const StallMarks before{4, ago(c.stall_segment_ago)};
        StallMarks marks = before;
        std::optional<UtcTime> spawned_at;  // no running primary: clearing only
        EXPECT_FALSE(watchdog_primary_round(*handle, 60, 4, marks, spawned_at, nullptr, *clock_));
        EXPECT_EQ(handle->is_stalled(), !c.cleared);
        // Clearing resets the generation along with the segment time, so nothing of the old stall
        // affects later detection. Without clearing, both must survive unchanged.
        EXPECT_EQ(marks, c.cleared ? StallMarks{} : before);
        if (c.line)
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(Watchdog, NoCameraClearsTheStallAndBlocksDetectionUntilRecordingAgain) {
    StallMarks marks;
    std::uint64_t generation = 1;
    std::optional<UtcTime> spawned_at = ago(1000);
    auto task = idle_recorder();
    set_status(*handle_, RecorderState::Recording, 600);
    ASSERT_TRUE(
        watchdog_primary_round(*handle_, 60, generation, marks, spawned_at, &task, *clock_));

    // The next round spawns generation 2; the camera is gone.
    ++generation;
    // The declaration emptied the spawn time and stopped the old task, so both are renewed as for
    // a newly spawned recorder.
    spawned_at = clock_->now();
    task = idle_recorder();
    set_status(*handle_, RecorderState::NoCamera, 600);
    // The last round runs 495 s after the spawn, well over the 300 s limit, so it is the state
    // that prevents a declaration here. The stall of generation 1 must be gone after the very
    // first round.
    for (int round = 0; round < 100; ++round) {  // 500 s of rounds
        EXPECT_FALSE(
            watchdog_primary_round(*handle_, 60, generation, marks, spawned_at, &task, *clock_));
        EXPECT_FALSE(handle_->is_stalled());
        clock_->advance(5s);
    }
    EXPECT_EQ(marks, StallMarks{});
    // Recording again without new segments: generation 2 is declared.
    set_status(*handle_, RecorderState::Recording, 1100);
    // The clock has moved by 500 s, so 1100 s ago is the same instant as 600 s ago was before the
    // loop. The age therefore counts from the spawn, 500 s ago, which is above 300.
    EXPECT_TRUE(
        watchdog_primary_round(*handle_, 60, generation, marks, spawned_at, &task, *clock_));
    EXPECT_EQ(marks.stalled_generation, 2u);
}

TEST_F(Watchdog, ExtraCamera) {
    struct Case {
        const char* name;
        std::uint32_t segment_seconds;
        RecorderState state;
        std::optional<int> last_segment_ago;
        std::optional<int> kept_ago;  // stall segment time kept in the run state
        bool stalled_before;
        bool stalled_after;
        std::optional<int> kept_after;
        bool logged;
    };
    const auto R = RecorderState::Recording;
    // Outside Recording an extra round changes nothing, unlike a primary one: in Error the stall
    // stays although the segment from 10 s ago is newer than the kept one from 5000 s ago. In
    // Recording a newer segment clears the flag and the kept time without a log line, and the same
    // segment neither clears nor reports again.
    const Case cases[] = {
        {"exactly T since the segment", 60, R, 300, {}, false, false, {}, false},
        {"T + 1 since the segment", 60, R, 301, {}, false, true, 301, true},
        {"120 s segments: 480 s", 120, R, 480, {}, false, false, {}, false},
        {"120 s segments: 481 s", 120, R, 481, {}, false, true, 481, true},
        {"never wrote: T + 1 since the spawn", 60, R, {}, {}, false, true, {}, true},
        {"not Recording", 60, RecorderState::Stopped, 5000, {}, false, false, {}, false},
        {"not Recording keeps a stall", 60, RecorderState::Error, 10, 5000, true, true, 5000,
         false},
        {"a newer segment after the stall", 60, R, 10, 400, true, false, {}, false},
        {"the same segment as at the stall", 60, R, 400, 400, true, true, 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto child = handle_->child_handle();
        child->set_stalled(c.stalled_before);
        set_status(*child, c.state, c.last_segment_ago);
        std::optional<UtcTime> kept = ago(c.kept_ago);
        // One second over the limit, so the spawn alone would already count as stale and a later
        // segment decides. For the row that never wrote, the age is the spawn's 301 s and the
        // stall is declared.
        const UtcTime spawned_at = ago(static_cast<int>(stall_limit_secs(c.segment_seconds)) + 1);

        watchdog_extra_round(*child, c.segment_seconds, "cloud:cam-2", spawned_at, kept,
                             clock_->now());

        EXPECT_EQ(child->is_stalled(), c.stalled_after);
        EXPECT_EQ(kept, ago(c.kept_after));
        EXPECT_EQ(child->status().detail, "before");  // never changed here
        if (c.logged)
            EXPECT_EQ(log.lines(), std::vector<std::string>{
                                       "error dezizidado: 子相机 cloud:cam-2 录像停摆（阈值 " +
                                       std::to_string(stall_limit_secs(c.segment_seconds)) +
                                       "s 无新片段），已标记 recorder_stalled"});
        else
            EXPECT_TRUE(log.lines().empty());
        EXPECT_FALSE(handle_->is_stalled());  // the primary is not touched
    }
}

// The kept segment time is what tells a round that the stall was already reported. Without a
// segment it stays empty, so all three rounds report. With a segment from 900 s ago the first
// round stores its time, and the next two find the same time and stay silent.
TEST_F(Watchdog, ExtraCameraRepeatsOnlyWhileNoSegmentCanBeKept) {
    struct Case {
        const char* name;
        std::optional<int> last_segment_ago;
        std::size_t lines;
    };
    for (const auto& c : {Case{"never wrote a segment: every round", {}, 3},
                          Case{"an old segment: once", 900, 1}}) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto child = handle_->child_handle();
        set_status(*child, RecorderState::Recording, c.last_segment_ago);
        const UtcTime spawned_at = ago(1000);
        // Lives outside the round loop, since it is the memory passed from one round to the next.
        std::optional<UtcTime> kept;
        for (int round = 0; round < 3; ++round) {
            watchdog_extra_round(*child, 60, "k", spawned_at, kept, clock_->now());
            clock_->advance(5s);
        }
        EXPECT_TRUE(child->is_stalled());
        EXPECT_EQ(log.count("子相机 k 录像停摆"), c.lines);
    }
}

}  // namespace
}  // namespace plenwarth
