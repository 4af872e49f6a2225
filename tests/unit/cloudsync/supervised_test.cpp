/*
 * Checks how background loops wait, end and start again, with a manual clock in place of real
 * time. The test thread polls until the clock shows one pending wait, moves the clock just short
 * of the deadline or onto it, then checks log lines, counters and recorded events. The order
 * matters: moving the clock before a wait has begun would put its deadline later than the test
 * expects.
 */
#include "cloudsync/supervised.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "live/live_report.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::LogCapture;

TEST(WaitTimerOrWake, EndsByTimerWakeOrStop) {
    auto clock = std::make_shared<ManualClock>();
    Notify wake;
    std::stop_source stop;

    // A wake given while nobody waited ends the next wait at once; two count as one.
    wake.notify();
    wake.notify();
    EXPECT_EQ(wait_timer_or_wake(*clock, 30s, &wake, stop.get_token()), WaitEnd::Wake);

    // No permit left: the wait runs until the clock passes 30 s.
    std::atomic<int> end{-1};
    std::atomic<bool> started{false};
    // The waiter passes its own token, so if an assertion fails early, the jthread's destructor
    // can still end the wait and join.
    std::jthread waiter([&](std::stop_token own) {
        started = true;
        end = static_cast<int>(wait_timer_or_wake(*clock, 30s, &wake, own));
    });
    // The thread runs (on a loaded machine it may start late), then the wait begins.
    ASSERT_TRUE(eventually([&] { return started.load() && clock->pending_waits() == 1; }));
    clock->advance(29s);
    EXPECT_EQ(clock->pending_waits(), 1U);
    EXPECT_EQ(end.load(), -1);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return end.load() != -1; }));
    EXPECT_EQ(end.load(), static_cast<int>(WaitEnd::Timer));
    waiter.join();

    // A stop request ends the wait without taking a wake.
    std::jthread stopped([&] {
        end = static_cast<int>(wait_timer_or_wake(*clock, 30s, nullptr, stop.get_token()));
    });
    // This reset cannot wipe out the new result: the clock stands still and stop is not yet
    // requested, so the wait cannot have ended.
    end = -1;
    stop.request_stop();
    ASSERT_TRUE(eventually([&] { return end.load() != -1; }));
    EXPECT_EQ(end.load(), static_cast<int>(WaitEnd::Stopped));
}

TEST(RunBodyOnce, TellsAReturnFromAThrow) {
    std::stop_source stop;
    std::string what;
    // Both outcomes come back as a code; the exception does not leave the call, and its text goes
    // to what.
    EXPECT_EQ(run_body_once([](std::stop_token) {}, stop.get_token(), &what), "TASK_EXITED");
    EXPECT_EQ(run_body_once([](std::stop_token) { throw std::runtime_error("boom"); },
                            stop.get_token(), &what),
              "TASK_PANICKED");
    EXPECT_EQ(what, "boom");
}

// The window is kept per source and code and runs from the last admitted event. The refusal at 599
// s does not extend it, so 600 s is admitted; that opens a new window, so 1199 s, only 599 s
// later, is refused.
TEST(EventGate, OnePerSourceAndCodePerTenMinutes) {
    EventGate gate;
    const MonoTime t0{std::chrono::hours{1}};
    EXPECT_TRUE(gate.admit("supervisor:live", "TASK_EXITED", t0));
    EXPECT_FALSE(gate.admit("supervisor:live", "TASK_EXITED", t0 + 599s));
    EXPECT_TRUE(gate.admit("supervisor:live", "TASK_PANICKED", t0 + 1s));
    EXPECT_TRUE(gate.admit("supervisor:diag", "TASK_EXITED", t0 + 1s));
    EXPECT_TRUE(gate.admit("supervisor:live", "TASK_EXITED", t0 + 600s));
    EXPECT_FALSE(gate.admit("supervisor:live", "TASK_EXITED", t0 + 1199s));
}

// A supervisor whose body ends at once on every run, driven by a manual clock.
class SuperviseTest : public ::testing::Test {
protected:
    // Restart counts live outside the fixture, so they are cleared before and after each test to
    // keep them out of the next one. The record callback can run on a supervising thread, hence
    // the lock.
    SuperviseTest() {
        live_report::reset_for_tests();
        env_.clock = clock_;
        env_.gate = &gate_;
        env_.record = [this](DiagEventInput in) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(in));
        };
    }
    ~SuperviseTest() override { live_report::reset_for_tests(); }

    std::vector<DiagEventInput> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    EventGate gate_;
    SuperviseEnv env_;
    std::mutex mutex_;
    std::vector<DiagEventInput> events_;
    LogCapture log_;
};

// Each case sees nine ends of the body. The delay doubles from 5 s and stops at 300 s, since 160 s
// doubled would be 320 s. The runs take no clock time, so the back-off is never reset.
TEST_F(SuperviseTest, QuickEndsBackOffFromFiveToThreeHundredSecondsWithCappedEvents) {
    struct Case {
        const char* name;
        std::function<void(std::stop_token)> body;
        const char* code;
    };
    const std::vector<Case> cases{
        {"returns", [](std::stop_token) {}, "TASK_EXITED"},
        {"throws", [](std::stop_token) { throw std::runtime_error("x"); }, "TASK_PANICKED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> runs{0};
        std::jthread sup([&](std::stop_token own) {
            supervise(
                c.name,
                [&]() -> TaskBody {
                    return [&](std::stop_token s) {
                        ++runs;
                        c.body(s);
                    };
                },
                env_, own);
        });
        const std::vector<int> delays{5, 10, 20, 40, 80, 160, 300, 300};
        for (std::size_t i = 0; i < delays.size(); ++i) {
            const auto line = fmt::format("error 受监督任务 {} 已退出（{}），{}s 后自拉起", c.name,
                                          c.code, delays[i]);
            ASSERT_TRUE(eventually([&] { return log_.count(c.name) == i + 1; }));
            EXPECT_EQ(log_.matching(c.name).back(), line);
            // The pause has begun: it is the one wait on the station clock.
            ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 1; }));
            // The restart waits the whole delay.
            clock_->advance(std::chrono::seconds{delays[i] - 1});
            // One second short of the delay nothing has restarted. The next second starts the
            // following run, which the next pass sees through its log line.
            EXPECT_EQ(clock_->pending_waits(), 1U);
            EXPECT_EQ(runs.load(), static_cast<int>(i + 1));
            clock_->advance(1s);
        }
        ASSERT_TRUE(eventually([&] { return log_.count(c.name) == 9; }));
        // The thread refers to this pass's counter and case, so it is joined before the pass ends.
        // A leftover thread would also add a second pending wait on the shared clock.
        sup.request_stop();
        sup.join();
        // An end is counted before its pause is over: the ninth counts although no tenth run
        // follows.
        EXPECT_EQ(live_report::snapshot(*clock_).task_restarts.at(c.name), 9U);
    }
    // Restarts at 0, 5, 15, … 615 s: the first event of each code, and one
    // more once ten minutes have passed.
    const auto evs = events();
    // The ends fall at 0, 5, 15, 35, 75, 155, 315, 615 and 915 s. Only those at 0 and 615 s pass
    // the gate, so each case gives two events; 615 s is the eighth end, which is why its message
    // names 300 s.
    ASSERT_EQ(evs.size(), 4U);
    EXPECT_EQ(evs[0].step, "supervisor");
    EXPECT_EQ(evs[0].error_code, "TASK_EXITED");
    EXPECT_EQ(evs[0].level, "error");
    EXPECT_EQ(evs[0].message, "受监督任务 returns 退出（TASK_EXITED），已计数并将在 5s 后自拉起");
    EXPECT_EQ(evs[1].error_code, "TASK_EXITED");
    EXPECT_EQ(evs[1].message, "受监督任务 returns 退出（TASK_EXITED），已计数并将在 300s 后自拉起");
    EXPECT_EQ(evs[2].error_code, "TASK_PANICKED");
}

TEST_F(SuperviseTest, RunnerResetsItsBackOffAfterTenMinutesOfRunning) {
    // Run lengths in seconds; the body ends on its own after that long.
    const std::vector<int> lengths{0, 0, 0, 601, 0, 599, 0};
    // Three instant ends give 5, 10 and 20. The 601 s run passes ten minutes, so the delay is 5
    // again, then 10; the 599 s run falls short, so 20 and 40 follow.
    const std::vector<int> want{5, 10, 20, 5, 10, 20, 40};
    std::atomic<std::size_t> run{0};
    std::atomic<std::size_t> started{0};
    std::jthread runner([&](std::stop_token own) {
        run_restart_runner(
            [&](std::stop_token s) {
                // The index goes up only as a run ends, but before the throw, so a throwing run
                // moves it on too.
                const auto i = run.load();
                // Set before the run's wait, so the test can tell that wait from the back-off
                // before it; pending_waits is 1 for either.
                started = i + 1;
                // The last clock move below can start an eighth run, which has no entry in the
                // table; the bound check lets it end at once.
                if (i < lengths.size() && lengths[i] > 0)
                    sleep_for(*clock_, std::chrono::seconds{lengths[i]}, s);
                ++run;
                if (i % 2 == 1) throw std::runtime_error("camera gone");
            },
            *clock_, own);
    });
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (lengths[i] > 0) {
            ASSERT_TRUE(eventually([&] { return started.load() == i + 1; }));
            // The run's own wait has begun.
            ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 1; }));
            clock_->advance(std::chrono::seconds{lengths[i]});
        }
        ASSERT_TRUE(eventually([&] { return log_.count("dezizidado") == i + 1; }));
        const auto line = log_.matching("dezizidado").back();
        const auto w = want[i];
        // The back-off has begun.
        ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 1; }));
        if (i % 2 == 1) {
            EXPECT_EQ(line, fmt::format("error dezizidado: 录像模块主循环 panic/被取消（camera "
                                        "gone），{}s 后自动重启（当前退避 {}s）",
                                        w, w));
        } else {
            EXPECT_EQ(line, fmt::format("error dezizidado: 录像模块主循环意外退出，{}s "
                                        "后自动重启（当前退避 {}s）",
                                        w, w));
        }
        clock_->advance(std::chrono::seconds{w});
    }
    runner.request_stop();
    runner.join();
    // The runner is given only a body, the clock and a token, not env_, so its restarts record no
    // events.
    EXPECT_TRUE(events().empty());
}

TEST_F(SuperviseTest, PeriodicLoopWaitsFirstAndTakesOneEarlyTurnPerWakeBurst) {
    Notify wake;
    std::atomic<int> rounds{0};
    std::atomic<bool> in_round{false};
    std::atomic<bool> hold{false};
    std::jthread loop([&](std::stop_token own) {
        run_periodic(
            *clock_, 30s, &wake, "名册同步轮被 pair_complete 唤醒（提前一轮）",
            [&](std::stop_token s) {
                // Tells the test that a round is under way. The hold below also watches the token,
                // so a failed assertion does not leave the join hanging.
                in_round = true;
                while (hold.load() && !s.stop_requested()) std::this_thread::sleep_for(1ms);
                ++rounds;
                in_round = false;
            },
            own);
    });
    // Waits first: nothing at 29 s, the first round at 30 s.
    ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 1; }));
    clock_->advance(29s);
    EXPECT_EQ(clock_->pending_waits(), 1U);
    EXPECT_EQ(rounds.load(), 0);
    // Raised a second before the round is due, so that round is certain to be held open.
    hold = true;
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return in_round.load(); }));
    // Three wakes during the round give one early round.
    wake.notify();
    // The loop is inside its round, not waiting, so the wakes merge into one permit that ends its
    // next wait at once.
    wake.notify();
    wake.notify();
    hold = false;
    // Back in its wait after the early round, with no third one.
    ASSERT_TRUE(eventually([&] { return rounds.load() == 2 && clock_->pending_waits() == 1; }));
    // One timed round and one early one. The clock has not moved since, so a third could only come
    // from a leftover wake.
    EXPECT_EQ(rounds.load(), 2);
    EXPECT_EQ(log_.count("名册同步轮被 pair_complete 唤醒（提前一轮）"), 1U);
}

// A wake-up that names itself is logged with its own line, a plain one with
// the loop's line, and one given an empty line writes none.
TEST_F(SuperviseTest, AWakeLineNamesTheWakeThatHappened) {
    Notify wake;
    std::atomic<int> rounds{0};
    std::jthread loop([&](std::stop_token own) {
        run_periodic(
            *clock_, 30s, &wake, "名册同步轮被 pair_complete 唤醒（提前一轮）",
            [&](std::stop_token) { ++rounds; }, own);
    });
    ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 1; }));
    struct Case {
        std::optional<std::string> wake;  // nothing: a plain notify()
        std::string logged;               // "" for no line
    };
    const std::vector<Case> cases = {
        {{"名册同步轮被版本变更唤醒（提前一轮）"}, "名册同步轮被版本变更唤醒（提前一轮）"},
        {{std::nullopt}, "名册同步轮被 pair_complete 唤醒（提前一轮）"},
        {{std::string()}, ""},
    };
    // The clock never moves in this test, so each round comes from a wake, one per case.
    int expected_rounds = 0;
    for (const auto& c : cases) {
        const auto before = log_.lines().size();
        if (c.wake)
            wake.notify(*c.wake);
        else
            wake.notify();
        ++expected_rounds;
        // The loop must be waiting again before the log is read and the next wake is given, or a
        // line could be credited to the wrong case.
        ASSERT_TRUE(eventually(
            [&] { return rounds.load() == expected_rounds && clock_->pending_waits() == 1; }));
        const auto lines = log_.lines();
        const std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                           lines.end());
        if (c.logged.empty()) {
            EXPECT_TRUE(got.empty()) << got.front();
        } else {
            ASSERT_EQ(got.size(), 1U);
            EXPECT_NE(got[0].find(c.logged), std::string::npos) << got[0];
        }
    }
}

}  // namespace
}  // namespace plenwarth::cloud
