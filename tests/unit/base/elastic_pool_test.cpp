// The elastic pool: an idle pool sleeps until work comes.
#include "base/elastic_pool.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

long this_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// The voluntary context switches of one of this process's threads: each is
// a wait that ended.
long voluntary_switches(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(ElasticPool, AnIdleCoreThreadSleepsUntilWorkComesAndThenRunsIt) {
    constexpr auto kLinger = 20ms;
    ElasticPool pool(1, 4, kLinger);
    std::promise<long> first;
    pool.post([&] { first.set_value(this_tid()); });
    auto ran = first.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    const long tid = ran.get();
    const long before = voluntary_switches(tid);
    ASSERT_GE(before, 0);
    // Fifteen lingers without work: a thread that woke at each would count
    // them; the pool's one core thread stays asleep.
    std::this_thread::sleep_for(15 * kLinger);
    EXPECT_LE(voluntary_switches(tid) - before, 1) << "the idle core thread woke up";
    // And it is still there for the next job.
    std::promise<long> second;
    pool.post([&] { second.set_value(this_tid()); });
    auto again = second.get_future();
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(again.get(), tid);
    EXPECT_EQ(pool.threads(), 1U);
}

}  // namespace
}  // namespace plenwarth
