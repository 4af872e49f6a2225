// The system clock's timer thread: waits cancelled while the thread sleeps
// towards them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockWait, CancellingTheWaitTheTimerSleepsTowardsIsSafe) {
    auto clock = system_clock();
    for (int i = 0; i < 50; ++i) {
        auto far = clock->at(clock->mono() + 1h, [] {});
        std::this_thread::sleep_for(1ms);  // the timer thread sleeps towards it
        far.reset();                       // its entry goes meanwhile
        std::promise<void> fired;
        auto soon = clock->at(clock->mono(), [&] { fired.set_value(); });
        ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready) << i;
    }
}

}  // namespace
}  // namespace plenwarth
