#include "base/stoppable_task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_wait.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(StoppableTaskTest, AStopRequestEndsAWaitingBodyAndTheEndIsSeen) {
    auto clock = system_clock();
    std::atomic<bool> saw_stop{false};
    StoppableTask task([&](std::stop_token stop) { saw_stop = !sleep_for(*clock, 1h, stop); });
    EXPECT_FALSE(task.wait_finished(*clock, 20ms));
    task.request_stop();
    ASSERT_TRUE(task.wait_finished(*clock, 10s));
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(task.panicked());
}

TEST(StoppableTaskTest, AThrowingBodyEndsAsPanicked) {
    StoppableTask task([](std::stop_token) { throw std::runtime_error("boom"); });
    ASSERT_TRUE(task.wait_finished(*system_clock(), 10s));
    EXPECT_TRUE(task.panicked());
}

TEST(StoppableTaskTest, ABodyThatIgnoresTheStopIsLetGoAndJoinedOnceItEnds) {
    std::atomic<bool> release{false};
    {
        StoppableTask task([&](std::stop_token) {
            for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
        });
        task.request_stop();
        EXPECT_FALSE(task.wait_finished(*system_clock(), 30ms));
    }  // let go while it still runs: this must not block
    EXPECT_FALSE(join_released_tasks(0ms));
    release = true;
    EXPECT_TRUE(join_released_tasks(10s));
}

TEST(StoppableTaskTest, AnEmptyTaskCountsAsFinished) {
    StoppableTask task;
    EXPECT_FALSE(task.valid());
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(task.wait_finished(*system_clock(), 0ms));
    task.request_stop();
}

// Where a body ran: its thread and that thread's name.
struct RanOn {
    std::thread::id id;
    std::string name;
    bool operator==(const RanOn&) const = default;
};

RanOn here() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return {std::this_thread::get_id(), name};
}

TEST(TurnThreadsTest, TasksStartedOneAfterAnotherRunOnOneNamedThread) {
    const auto clock = system_clock();
    TurnThreads threads("turn_test");
    EXPECT_EQ(threads.size(), 0u);
    std::vector<RanOn> ran;
    struct Case {
        const char* name;
        bool throws;
    };
    // An exception ends its task as before and leaves the thread for the next.
    for (const auto& c : {Case{"returns", false}, Case{"throws", true},
                          Case{"after a throw", false}, Case{"returns again", false}}) {
        SCOPED_TRACE(c.name);
        StoppableTask task(
            [&, throws = c.throws](std::stop_token) {
                ran.push_back(here());
                if (throws) throw std::runtime_error("boom");
            },
            threads);
        ASSERT_TRUE(task.wait_finished(*clock, 10s));
        EXPECT_EQ(task.panicked(), c.throws);
        EXPECT_EQ(threads.size(), 1u);
    }
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_NE(ran[0].id, std::this_thread::get_id());
    EXPECT_EQ(ran[0].name, "turn_test");
    for (const auto& r : ran) EXPECT_EQ(r, ran[0]);
}

TEST(TurnThreadsTest, ATaskStartedBesideARunningOneTakesASecondThreadUntilOneIsSpare) {
    const auto clock = system_clock();
    TurnThreads threads("turn_test");
    // Where each body ran (read once its task has finished; the first two
    // bodies may start in either order).
    RanOn first_on, second_on, third_on;
    // The first body runs until it is asked to stop, as a let-go task would.
    StoppableTask first(
        [&](std::stop_token stop) {
            first_on = here();
            (void)sleep_for(*clock, 1h, stop);
        },
        threads);
    StoppableTask second([&](std::stop_token) { second_on = here(); }, threads);
    ASSERT_TRUE(second.wait_finished(*clock, 10s));
    EXPECT_FALSE(first.finished());
    // The second thread waits for work while the first still runs.
    EXPECT_EQ(threads.size(), 2u);
    first.request_stop();
    ASSERT_TRUE(first.wait_finished(*clock, 10s));
    // The first thread found the second waiting and is on its way out.
    EXPECT_EQ(threads.size(), 1u);
    StoppableTask third([&](std::stop_token) { third_on = here(); }, threads);
    ASSERT_TRUE(third.wait_finished(*clock, 10s));
    EXPECT_NE(first_on.id, second_on.id);
    EXPECT_EQ(third_on.id, second_on.id);
}

TEST(TurnThreadsTest, TheEndOfTheSetEndsAWaitingThreadAtOnceAndLetsARunningBodyGo) {
    const auto clock = system_clock();
    struct Case {
        const char* name;
        bool body_runs;  // a body still runs when the set ends
    };
    for (const auto& c : {Case{"waiting thread", false}, Case{"running body", true}}) {
        SCOPED_TRACE(c.name);
        auto threads = std::make_unique<TurnThreads>("turn_test");
        StoppableTask task(
            [&, runs = c.body_runs](std::stop_token stop) {
                if (runs) (void)sleep_for(*clock, 1h, stop);
            },
            *threads);
        if (!c.body_runs) ASSERT_TRUE(task.wait_finished(*clock, 10s));
        // Neither waits for anything: the waiting thread ends on the spot, a
        // running body is not waited for.
        auto end = std::async(std::launch::async, [&] { threads.reset(); });
        ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(task.finished(), !c.body_runs);
        // The body sees its task's stop as before; its thread is joined once
        // it has ended.
        task.request_stop();
        ASSERT_TRUE(task.wait_finished(*clock, 10s));
        EXPECT_FALSE(task.panicked());
        EXPECT_TRUE(join_released_tasks(10s));
    }
}

}  // namespace
}  // namespace plenwarth
