#include "base/stoppable_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace plenwarth
