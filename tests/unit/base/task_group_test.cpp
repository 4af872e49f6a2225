#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CountsTasksUntilTheyReturnAndSurvivesThrowingOnes) {
    TaskGroup group;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        group.spawn([opened, &done] {
            opened.wait();
            ++done;
        });
    }
    group.spawn([] { throw std::runtime_error("boom"); });
    EXPECT_FALSE(group.wait_idle(20ms));
    EXPECT_GE(group.running(), 4u);
    gate.set_value();
    ASSERT_TRUE(group.wait_idle(5s));
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, RunWithTimeoutGivesTheValueOrGivesUpAndLetsTheJobFinish) {
    TaskGroup group;
    EXPECT_EQ(run_with_timeout(group, 5s, [] { return 42; }), 42);

    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<bool> finished{false};
    auto late = run_with_timeout(group, 30ms, [opened, &finished] {
        opened.wait();
        finished = true;
        return std::string("late");
    });
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(group.running(), 1u);  // abandoned, not killed
    gate.set_value();
    ASSERT_TRUE(group.wait_idle(5s));
    EXPECT_TRUE(finished.load());

    EXPECT_FALSE(run_with_timeout(group, 5s, []() -> int { throw std::runtime_error("x"); }));
    EXPECT_TRUE(group.wait_idle(5s));
}

}  // namespace
}  // namespace plenwarth
