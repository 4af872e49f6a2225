#include "cloudsync/orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/stop_wait.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using test::ClockDriver;
using test::LogCapture;

TEST(TaskTable, HasTheFifteenSlotsInSpawningOrder) {
    const auto& t = task_table();
    ASSERT_EQ(t.size(), 15U);
    std::set<int> flags;
    std::map<int, std::string_view> supervised;
    std::map<int, long> waits_first;
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].index, static_cast<int>(i));
        flags.insert(t[i].flag);
        if (t[i].restart == Restart::Supervised) supervised[t[i].index] = t[i].task_name;
        if (t[i].cadence == Cadence::WaitsFirst) waits_first[t[i].index] = t[i].period.count();
    }
    EXPECT_EQ(flags.size(), kGuardFlags);
    EXPECT_EQ(t[11].flag, t[12].flag);
    EXPECT_EQ(t[11].guard, "FRAMEPIPE_TASK_STARTED");
    EXPECT_EQ(t[12].guard, "FRAMEPIPE_TASK_STARTED");
    EXPECT_EQ(t[8].guard, "SYNC_TABLE_SIGNAL_TASK_STARTED");
    EXPECT_EQ(t[14].guard, "BINDINGS_TASK_STARTED");
    EXPECT_EQ(supervised, (std::map<int, std::string_view>{{0, "diag"},
                                                           {6, "live"},
                                                           {10, "log_pull"},
                                                           {11, "framepipe"},
                                                           {13, "vision_discovery"}}));
    EXPECT_EQ(waits_first,
              (std::map<int, long>{
                  {0, 60}, {1, 15}, {2, 15}, {5, 30}, {7, 30}, {12, 30}, {13, 15}, {14, 30}}));
    EXPECT_EQ(t[3].restart, Restart::Runner);
    // The diagnostic upload, the warehouse-execution loop, the recording
    // supervisor, the relay live loop, the vision round, the signal session,
    // the remote upgrade poll, the log pull, the frame roster and the binding
    // rounds have bodies so far.
    std::vector<int> built;
    for (const auto& s : t)
        if (s.built) built.push_back(s.index);
    EXPECT_EQ(built, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// What the slot bodies of a wiring test saw: each run's slot and the clock's
// time then.
struct SlotRuns {
    std::shared_ptr<ManualClock> clock;
    std::mutex mutex;
    std::vector<std::pair<int, MonoTime>> runs;  // guarded by mutex

    // Notes a run of `slot`; how many runs of it there have been.
    std::size_t note(int slot) {
        const MonoTime now = clock->mono();
        std::lock_guard lock(mutex);
        runs.emplace_back(slot, now);
        return count_locked(slot);
    }
    std::size_t count(int slot) {
        std::lock_guard lock(mutex);
        return count_locked(slot);
    }
    // Whole seconds after `start` of each run of `slot`.
    std::vector<long> at(int slot, MonoTime start) {
        std::lock_guard lock(mutex);
        std::vector<long> out;
        for (const auto& [s, t] : runs)
            if (s == slot)
                out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
        return out;
    }

private:
    std::size_t count_locked(int slot) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(runs, [&](const auto& r) { return r.first == slot; }));
    }
};

TEST(SpawnTaskSlots, EachBuiltSlotStartsOnceAndRunsAsItsRowSays) {
    reset_start_flags_for_tests();
    LogCapture log;
    auto clock = std::make_shared<ManualClock>();
    SlotRuns seen{clock};
    EventGate gate;
    SuperviseEnv env{clock, [](DiagEventInput) {}, &gate};
    Notify wake;
    wake.notify();  // given before the start: slot 14's first wait ends at once

    SlotBodies bodies;
    for (int i = 0; i < static_cast<int>(kTaskSlots); ++i)
        bodies[i].run = [&seen, i](std::stop_token) { seen.note(i); };
    // #0, supervised as "diag", waits 60 s before each turn; its first throws.
    bodies[0].run = [&](std::stop_token) {
        if (seen.note(0) == 1) throw std::runtime_error("diag down");
    };
    // #1 waits 15 s before each turn, unsupervised; every turn throws.
    bodies[1].run = [&](std::stop_token) {
        seen.note(1);
        throw std::runtime_error("wes down");
    };
    bodies[14].wake = &wake;
    bodies[14].woke_line = "roster round woken";
    // #3 (the runner's), #4, #8 and #9 (once each), #6 (supervised as "live"),
    // #10 (supervised as "log_pull") and #11 (supervised as "framepipe") return
    // at once.

    const MonoTime start = clock->mono();
    std::stop_source stop;
    {
        TaskThreads threads(stop.get_token());
        EXPECT_EQ(spawn_task_slots(bodies, env, threads),
                  (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
        // A second start-up in the same process spawns nothing.
        EXPECT_TRUE(spawn_task_slots(bodies, env, threads).empty());
        // With the clock still, only the slots that do not wait first run,
        // and slot 14, whose wake was given.
        ASSERT_TRUE(test::eventually([&] {
            return seen.count(3) == 1 && seen.count(4) == 1 && seen.count(8) == 1 &&
                   seen.count(9) == 1 && seen.count(10) == 1 && seen.count(14) == 1;
        }));
        EXPECT_EQ(seen.count(0), 0U);
        EXPECT_EQ(seen.count(1), 0U);
        EXPECT_EQ(seen.count(2), 0U);
        EXPECT_EQ(seen.count(5), 0U);
        ASSERT_TRUE(test::advance_until(
            *clock, 5s,
            [&] {
                return seen.count(0) >= 2 && seen.count(1) >= 2 && seen.count(2) >= 2 &&
                       seen.count(3) >= 2 && seen.count(5) >= 1 && seen.count(7) >= 1 &&
                       seen.count(12) >= 1 && seen.count(10) >= 2 && seen.count(11) >= 2 &&
                       seen.count(13) >= 2 && seen.count(14) >= 1;
            },
            200));
        stop.request_stop();
    }
    // #13, supervised as "vision_discovery", waits 15 s before each turn.
    const auto nvr = seen.at(13, start);
    EXPECT_GE(nvr[0], 15);
    EXPECT_GE(nvr[1] - nvr[0], 15);
    // Waits first: no turn before its period, none sooner than a period after
    // the last; the supervisor's 5 s come on top after a throw.
    const auto diag = seen.at(0, start);
    EXPECT_GE(diag[0], 60);
    EXPECT_GE(diag[1] - diag[0], 65);
    EXPECT_EQ(log.count("error 受监督任务 diag 已退出（TASK_PANICKED），5s 后自拉起"), 1U);
    const auto wes = seen.at(1, start);
    EXPECT_GE(wes[0], 15);
    EXPECT_GE(wes[1] - wes[0], 15);
    // The measurement-request channel: 15 s before each turn, counted from the
    // end of the last.
    const auto dim = seen.at(2, start);
    EXPECT_GE(dim[0], 15);
    EXPECT_GE(dim[1] - dim[0], 15);
    // A throw in an unsupervised turn ends only that turn.
    EXPECT_GE(log.count("error cloud::wes_tick 本轮异常（下轮继续）: wes down"), 2U);
    EXPECT_EQ(seen.at(14, start)[0], 0) << "the wake ended the first wait";
    EXPECT_GE(seen.at(5, start)[0], 30) << "the packing-camera roster waits 30 s first";
    EXPECT_GE(seen.at(7, start)[0], 30) << "the vision round waits 30 s first";
    EXPECT_GE(seen.at(12, start)[0], 30) << "the frame roster waits 30 s first";
    EXPECT_EQ(log.count("info roster round woken"), 1U);
    // The runner's slot and the supervised one are started again; the plain
    // one that ended stays ended.
    const auto pv = seen.at(3, start);
    EXPECT_GE(pv[1] - pv[0], 5);
    EXPECT_GE(log.count("dezizidado: 录像模块主循环意外退出，5s 后自动重启（当前退避 5s）"), 1U);
    EXPECT_GE(log.count("error 受监督任务 log_pull 已退出（TASK_EXITED）"), 1U);
    EXPECT_EQ(seen.count(8), 1U);
    EXPECT_EQ(seen.count(9), 1U) << "the remote upgrade poll is never restarted";
    EXPECT_EQ(seen.count(4), 1U) << "the standalone task is never restarted";

    // A slot whose body is not built stays unspawned with its flag clear.
    for (const auto& s : task_table()) {
        if (!s.built) {
            EXPECT_EQ(seen.count(s.index), 0U) << "slot " << s.index;
        }
        // A flag is taken when any slot riding on it is built (#12 rides on #11's).
        const bool claimed = std::ranges::any_of(
            task_table(), [&](const TaskSlot& o) { return o.flag == s.flag && o.built; });
        EXPECT_EQ(start_flags()[s.flag].load(), claimed) << "slot " << s.index;
    }
    reset_start_flags_for_tests();
}

// The legacy slot's steps, scripted per turn. The clock moves only while the
// loop is between two steps (in its pause) or, inside a degraded run, by the
// run itself, so every bound is measured exactly.
struct ScriptedSlot {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<bool> ready;            // per turn; stop after the script
    std::vector<bool> sync_ok;          // per sync
    std::set<std::size_t> sync_throws;  // syncs that throw instead
    std::size_t turn = 0;
    std::size_t syncs = 0;
    bool pausing = false;  // the loop is between its steps
    std::vector<DiagEventInput> events;
    std::vector<std::pair<bool, long>> runs;  // (degraded, whole seconds it ran)
    std::stop_source stop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    // Marks the end of a step after which the loop pauses.
    void step_done() {
        std::lock_guard lock(mutex);
        pausing = true;
        changed.notify_all();
    }

    LegacySlotOps ops() {
        LegacySlotOps o;
        o.check_ready = [this] {
            std::lock_guard lock(mutex);
            pausing = false;
            if (turn >= ready.size()) {
                stop.request_stop();
                changed.notify_all();
                return false;
            }
            const bool r = ready[turn++];
            pausing = !r;
            changed.notify_all();
            return r;
        };
        o.sync_inventory = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            const std::size_t n = syncs++;
            if (sync_throws.contains(n)) {
                pausing = true;
                changed.notify_all();
                throw std::runtime_error("ledger exploded");
            }
            if (n < sync_ok.size() && sync_ok[n]) return std::nullopt;
            return "Supabase 500 Internal Server Error: down";
        };
        o.run_channel = [this](bool degraded, std::stop_token s) {
            // A synced run ends by itself; a degraded one moves the clock a
            // second at a time until its bound asks it to stop.
            const MonoTime started = clock->mono();
            for (int i = 0; degraded && !s.stop_requested() && i < 1000; ++i) clock->advance(1s);
            const MonoTime ended = clock->mono();
            {
                std::lock_guard lock(mutex);
                runs.emplace_back(
                    degraded,
                    std::chrono::duration_cast<std::chrono::seconds>(ended - started).count());
            }
            step_done();
        };
        o.record = [this](DiagEventInput in) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(in));
        };
        return o;
    }

    void run() {
        const auto o = ops();
        // Ends each pause: moves the clock by the pause while the loop is in
        // it, and again should the loop have taken its deadline only after
        // the first move.
        std::jthread driver([this](std::stop_token own) {
            std::unique_lock lock(mutex);
            for (int moves = 0; moves < 10000 && !own.stop_requested(); ++moves) {
                changed.wait(lock, own, [&] { return pausing || stop.stop_requested(); });
                if (own.stop_requested() || stop.stop_requested()) return;
                clock->advance(5s);
                changed.wait_for(lock, own, 5ms, [&] { return !pausing; });
            }
        });
        run_legacy_slot(*clock, o, stop.get_token());
        driver.request_stop();
    }
};

TEST(LegacySlot, LogsAndReportsOnlyReadinessTransitions) {
    LogCapture log;
    ScriptedSlot slot;
    slot.ready = {false, false, true, true, false, false, true};
    slot.sync_ok = {true, true, true};
    slot.run();
    EXPECT_EQ(log.count("云同步状态变化：未就绪 → 就绪（已配对且云凭证已绑定）"), 2U);
    EXPECT_EQ(log.count("云同步状态变化：就绪 → 未就绪（未配对或云凭证未绑定）"), 1U);
    ASSERT_EQ(slot.events.size(), 1U);
    EXPECT_EQ(slot.events[0].level, "warning");
    EXPECT_EQ(slot.events[0].step, "cloud_sync");
    EXPECT_EQ(slot.events[0].error_code, "CLOUD_UNREACHABLE");
    EXPECT_EQ(slot.events[0].message, "云同步转为未就绪（未配对或云凭证未绑定）");
    EXPECT_EQ(slot.runs.size(), 3U);
}

TEST(LegacySlot, DegradedRunsAreBoundedFromTenToThreeHundredSeconds) {
    LogCapture log;
    ScriptedSlot slot;
    slot.ready = std::vector<bool>(10, true);
    slot.sync_ok = {false, false, false, false, false, false, false, true, false, false};
    slot.run();

    const std::vector<long> bounds{10, 20, 40, 80, 160, 300, 300};
    const auto errors = log.matching("台账同步失败: ");
    ASSERT_EQ(errors.size(), 9U);
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        EXPECT_EQ(errors[i], fmt::format("error 台账同步失败: Supabase 500 Internal Server "
                                         "Error: down；打印任务通道降级运行，{}s 后重试同步",
                                         bounds[i]));
    }
    // After the recovery the bound starts again at 10 s.
    EXPECT_NE(errors[7].find("10s 后重试同步"), std::string::npos);
    EXPECT_NE(errors[8].find("20s 后重试同步"), std::string::npos);
    EXPECT_EQ(log.count("云同步状态变化：台账同步正常 → 降级运行（只读兜底映射）"), 2U);
    EXPECT_EQ(log.count("云同步状态变化：台账同步降级 → 恢复正常"), 1U);
    ASSERT_EQ(slot.events.size(), 2U);
    for (const auto& e : slot.events) {
        EXPECT_EQ(e.error_code, "CLOUD_DEGRADED_READONLY");
        EXPECT_EQ(e.message, "云同步转为降级运行（台账同步失败，只读兜底）");
    }
    // Each degraded run was stopped exactly when its bound had passed.
    ASSERT_EQ(slot.runs.size(), 10U);
    std::vector<long> degraded;
    for (const auto& [d, secs] : slot.runs)
        if (d) degraded.push_back(secs);
    EXPECT_EQ(degraded, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 10, 20}));
    EXPECT_FALSE(slot.runs[7].first);
}

TEST(LegacySlot, AThrowingTurnIsLoggedAndTheLoopGoesOn) {
    LogCapture log;
    ScriptedSlot slot;
    slot.ready = {true, true, true, true};
    slot.sync_ok = {false, true, true, true};
    slot.sync_throws = {1, 2};
    slot.run();
    EXPECT_EQ(log.count("error 云同步单槽本轮异常（5s 后继续）: ledger exploded"), 2U);
    // The turns after the throws ran as usual: the failed sync's degraded
    // run, then a synced run once the ledger answered again.
    EXPECT_EQ(slot.turn, 4U);
    EXPECT_EQ(slot.runs, (std::vector<std::pair<bool, long>>{{true, 10}, {false, 0}}));
    // The degraded state outlived the throws: the recovery is logged once.
    EXPECT_EQ(log.count("云同步状态变化：台账同步降级 → 恢复正常"), 1U);
}

TEST(RunBounded, ABoundThatPassesMidJobLetsTheJobFinish) {
    auto clock = std::make_shared<ManualClock>();
    std::vector<std::string> steps;
    std::mutex mutex;
    auto note = [&](std::string s) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(s));
    };
    std::stop_source outer;
    ClockDriver driver(clock, 1s, 2000us);
    const bool in_time = run_bounded(
        *clock, 10s,
        [&](std::stop_token s) {
            // One job per turn: claim, print (30 s, not interruptible), write back;
            // the stop is seen only at the wait between turns.
            for (int turn = 0; turn < 100; ++turn) {
                note(fmt::format("claim {}", turn));
                std::stop_source never;
                sleep_for(*clock, 30s, never.get_token());
                note(fmt::format("written back {}", turn));
                if (!sleep_for(*clock, 15s, s)) return;
            }
        },
        outer.get_token());
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0], "claim 0");
    EXPECT_EQ(steps[1], "written back 0");
    EXPECT_FALSE(in_time) << "the bound passed before the job ended";
}

TEST(RunBounded, SaysWhetherTheRunEndedWithinItsBound) {
    ManualClock clock;
    std::stop_source outer;
    bool saw_stop = true;
    EXPECT_TRUE(run_bounded(
        clock, 10s, [&](std::stop_token s) { saw_stop = s.stop_requested(); }, outer.get_token()));
    EXPECT_FALSE(saw_stop);
    // A stop from outside reaches the run through its token; the bound has
    // not passed, so the run still counts as in time.
    outer.request_stop();
    EXPECT_TRUE(run_bounded(
        clock, 10s, [&](std::stop_token s) { saw_stop = s.stop_requested(); }, outer.get_token()));
    EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace plenwarth::cloud
