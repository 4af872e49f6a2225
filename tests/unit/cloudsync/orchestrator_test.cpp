#include "cloudsync/orchestrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/loop_test_util.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using test::ClockDriver;
using test::eventually;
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
    // supervisor, the signal session, the log pull and the binding rounds have
    // bodies so far.
    std::vector<int> built;
    for (const auto& s : t)
        if (s.built) built.push_back(s.index);
    EXPECT_EQ(built, (std::vector<int>{0, 1, 3, 8, 10, 14}));
}

TEST(SpawnTaskSlots, StartsBuiltSlotsOnceAndLeavesTheOtherFlagsClear) {
    reset_start_flags_for_tests();
    std::stop_source stop;
    std::atomic<int> ran{0};
    SlotBodies bodies;
    for (auto& b : bodies) b = [&](std::stop_token) { ++ran; };
    {
        TaskThreads threads(stop.get_token());
        EXPECT_EQ(spawn_task_slots(bodies, threads), (std::vector<int>{0, 1, 3, 8, 10, 14}));
        // A second start-up in the same process spawns nothing.
        EXPECT_TRUE(spawn_task_slots(bodies, threads).empty());
        ASSERT_TRUE(eventually([&] { return ran.load() == 6; }));
        stop.request_stop();
    }
    const auto& t = task_table();
    for (const auto& s : t) {
        const bool spawned = s.index == 0 || s.index == 1 || s.index == 3 || s.index == 8 ||
                             s.index == 10 || s.index == 14;
        EXPECT_EQ(start_flags()[s.flag].load(), spawned) << "slot " << s.index;
    }
    reset_start_flags_for_tests();
}

// The legacy slot's steps, scripted per turn.
struct ScriptedSlot {
    std::mutex mutex;
    std::vector<bool> ready;    // per turn; stop after the script
    std::vector<bool> sync_ok;  // per sync
    std::size_t turn = 0;
    std::size_t syncs = 0;
    std::vector<DiagEventInput> events;
    std::vector<std::pair<bool, long>> runs;  // (degraded, whole seconds it ran)
    std::stop_source stop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    LegacySlotOps ops() {
        LegacySlotOps o;
        o.check_ready = [this] {
            std::lock_guard lock(mutex);
            if (turn >= ready.size()) {
                stop.request_stop();
                return false;
            }
            return static_cast<bool>(ready[turn++]);
        };
        o.sync_inventory = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            const bool ok = syncs < sync_ok.size() && sync_ok[syncs];
            ++syncs;
            if (ok) return std::nullopt;
            return "Supabase 500 Internal Server Error: down";
        };
        o.run_channel = [this](bool degraded, std::stop_token s) {
            // A synced run ends by itself; a degraded one waits to be stopped
            // and counts until the moment the stop was asked for (on the
            // clock's thread, while the clock reads the bound's deadline).
            const MonoTime started = clock->mono();
            MonoTime ended = started;
            if (degraded) {
                std::stop_callback at_stop(s, [&] { ended = clock->mono(); });
                sleep_for(*clock, 1h, s);
            }
            std::lock_guard lock(mutex);
            runs.emplace_back(
                degraded,
                std::chrono::duration_cast<std::chrono::seconds>(ended - started).count());
        };
        o.record = [this](DiagEventInput in) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(in));
        };
        return o;
    }

    void run() {
        const auto o = ops();
        ClockDriver driver(clock, 1s, 2000us);
        run_legacy_slot(*clock, o, stop.get_token());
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
    // Each degraded run was stopped when its bound had passed. The bound is
    // set just before the run starts; the free-running clock driver may move
    // the clock in between on a busy machine, never after the deadline.
    ASSERT_EQ(slot.runs.size(), 10U);
    std::vector<long> degraded;
    for (const auto& [d, secs] : slot.runs)
        if (d) degraded.push_back(secs);
    const std::vector<long> want{10, 20, 40, 80, 160, 300, 300, 10, 20};
    ASSERT_EQ(degraded.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_LE(degraded[i], want[i]) << i;
        EXPECT_GE(degraded[i], want[i] - 5) << i;
    }
    EXPECT_FALSE(slot.runs[7].first);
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
    run_bounded(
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
}

}  // namespace
}  // namespace plenwarth::cloud
