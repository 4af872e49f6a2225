#include "base/task_group.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // The four gated jobs still count, while the throwing one may or may not have left yet, so 4
    // and 5 are both right.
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

TEST(TaskGroup, AJobsBelongingsGoBeforeItsResultAndALateJobIsAskedToStop) {
    TaskGroup group;
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    // The move makes the job the only owner, so the weak pointer expires only once the job's
    // captures are destroyed.
    auto got = run_with_timeout(group, 5s, [owned = std::move(owned)] { return *owned; });
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(watch.expired());  // e.g. a temporary file is gone when the caller hears

    std::atomic<bool> saw_stop{false};
    auto late = run_stoppable_with_timeout(group, 30ms, [&saw_stop](std::stop_token stop) {
        // At most 500 naps of 10 ms, about 5 s: a stop request that never comes fails the test
        // instead of hanging it.
        for (int i = 0; i < 500 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
        saw_stop = stop.stop_requested();
        return 0;
    });
    EXPECT_FALSE(late);
    ASSERT_TRUE(group.wait_idle(10s));
    EXPECT_TRUE(saw_stop.load());
}

// A thread's exit handler like the one where OpenSSL frees the thread's own
// state (its random generator): it runs after the task returned, takes a
// while here, then counts itself. A wait that said idle before it ran let the
// process exit with the state still held, and LeakSanitizer saw it lost.
void slow_exit_handler(void* ended) {
    std::this_thread::sleep_for(100ms);
    static_cast<std::atomic<int>*>(ended)->fetch_add(1);
}

TEST(TaskGroup, AnIdleGroupHasNoThreadLeftInItsExitHandlers) {
    pthread_key_t key{};
    ASSERT_EQ(pthread_key_create(&key, slow_exit_handler), 0);
    TaskGroup group;
    std::atomic<int> ended{0};
    int spawned = 0;
    const auto spawn = [&](int n) {
        for (int i = 0; i < n; ++i, ++spawned)
            group.spawn([&] { pthread_setspecific(key, &ended); });
    };
    // One task; several at once; and two waiters at once, each of which
    // must see every handler done.
    spawn(1);
    ASSERT_TRUE(group.wait_idle(10s));
    EXPECT_EQ(ended.load(), spawned);
    spawn(3);
    ASSERT_TRUE(group.wait_idle(10s));
    EXPECT_EQ(ended.load(), spawned);
    spawn(2);
    auto other = std::async(std::launch::async, [&] {
        const bool idle = group.wait_idle(10s);
        return idle && ended.load() == spawned;
    });
    ASSERT_TRUE(group.wait_idle(10s));
    EXPECT_EQ(ended.load(), spawned);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(group.running(), 0u);
    pthread_key_delete(key);
}

}  // namespace
}  // namespace plenwarth
