// Waits that follow the injected clock: manual, scaled and system; the
// one-permit notification, blocking and awaited; blocking work off the runtime.
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/async_wait.hpp"
#include "base/notify.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(ManualClock, CallbacksRunWhenTimeReachesThemAndNotBefore) {
    ManualClock clock;
    std::vector<int> fired;
    std::mutex m;
    auto note = [&](int i) {
        // Takes i by value, since note's parameter is gone by the time the callback runs.
        return [&, i] {
            std::lock_guard lock(m);
            fired.push_back(i);
        };
    };
    // Registered as 10, 5, 20, so the order of firing shows due time and not registration. The
    // handles have to be kept, as resetting one cancels its callback.
    auto a = clock.at(clock.mono() + 10s, note(10));
    auto b = clock.at(clock.mono() + 5s, note(5));
    auto c = clock.at(clock.mono() + 20s, note(20));
    EXPECT_EQ(clock.pending_waits(), 3u);
    clock.advance(4s);
    // The reads of fired take no lock: they rely on due callbacks having finished when advance
    // returns.
    EXPECT_TRUE(fired.empty());
    clock.advance(6s);  // now +10 s: 5 and 10, in time order
    EXPECT_EQ(fired, (std::vector<int>{5, 10}));
    c.reset();  // cancelled before it was due
    // Now at +70 s, well past the 20 s mark, so only the cancellation explains the silence.
    clock.advance(60s);
    EXPECT_EQ(fired, (std::vector<int>{5, 10}));
    EXPECT_EQ(clock.pending_waits(), 0u);

    // A deadline already passed runs soon, without an advance.
    std::atomic<bool> late{false};
    auto d = clock.at(clock.mono() - 1s, [&] { late = true; });
    // Waits in real time, because the manual clock stands still here.
    EXPECT_TRUE(test::eventually([&] { return late.load(); }, 10s, 5ms));
}

TEST(ManualClock, SleepAndNotifyWaitFollowTheClock) {
    ManualClock clock;
    auto slept = std::async(std::launch::async, [&] { clock.sleep_for(30s); });
    // The sleeper must be registered before the clock moves. Otherwise it would count its 30 s
    // from the later time and the two advances would not reach its end.
    ASSERT_TRUE(test::eventually([&] { return clock.pending_waits() == 1; }, 10s, 5ms));
    clock.advance(29s);
    // 29 of 30 s have passed; the 50 ms are real time given to a sleeper that wakes too early.
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(slept.wait_for(10s), std::future_status::ready);

    Notify n;
    struct Case {
        const char* name;
        std::function<void()> act;
        bool woke;
    };
    std::vector<Case> cases = {
        {"the time-out passes", [&] { clock.advance(60s); }, false},
        {"a wake-up comes", [&] { n.notify(); }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto w = std::async(std::launch::async, [&] { return n.wait_for(clock, 60s); });
        ASSERT_TRUE(test::eventually([&] { return clock.pending_waits() == 1; }, 10s, 5ms));
        tc.act();
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(w.get(), tc.woke);
        // The next row waits for exactly one pending wait, so this row's must be gone or it could
        // be mistaken for the new one.
        EXPECT_TRUE(test::eventually([&] { return clock.pending_waits() == 0; }, 10s, 5ms));
    }
    // A wake-up given before the wait ends it at once; several count as one.
    n.notify();
    n.notify();
    EXPECT_TRUE(n.wait_for(clock, 1s));
    // The wait took the single permit that the two calls left.
    EXPECT_FALSE(n.try_take());
}

TEST(ScaledClock, RunsFasterThanRealTime) {
    ScaledClock clock(1000);
    auto mono0 = clock.mono();
    auto wall0 = clock.now();
    clock.sleep_for(20s);  // 20 ms of real time
    // Only lower bounds are checked, since a busy machine may sleep longer than asked.
    EXPECT_GE(clock.mono() - mono0, 20s);
    EXPECT_GE(clock.now() - wall0, 20s);
    EXPECT_EQ(ScaledClock(0.5).factor(), 1.0) << "never slower than real time";
}

// Runs a coroutine on a private io_context, bounded in real time.
template <class F>
bool run(F body) {
    asio::io_context io;
    bool done = false;
    // The coroutine refers to body and done in this frame, which is sound because run_for returns
    // before the frame ends. With detached, an exception from body is dropped and shows only as
    // done staying false.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        asio::detached);
    // Returns as soon as no work is left; the 20 s only bound a coroutine that hangs.
    io.run_for(20s);
    return done;
}

TEST(AsyncWait, EndsOnWakeUpTimeOrCancellationWithoutLosingAPermit) {
    ManualClock clock;
    Notify n;
    // Woken by a notification from another thread.
    std::thread poke;
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
        // Started before the wait, the thread polls until the wait's time-out is registered with
        // the clock, so the notification meets a real waiter.
        poke = std::thread([&] {
            test::eventually([&] { return clock.pending_waits() == 1; }, 10s, 5ms);
            n.notify();
        });
        EXPECT_TRUE(co_await async_wait(n, clock, 300s));
    }));
    // Needed before poke is assigned again: assigning to a thread that is still joinable ends the
    // program.
    poke.join();
    // Ended by the clock.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
        poke = std::thread([&] {
            test::eventually([&] { return clock.pending_waits() == 1; }, 10s, 5ms);
            clock.advance(300s);
        });
        EXPECT_FALSE(co_await async_wait(n, clock, 300s));
    }));
    poke.join();
    // Cancelled as the losing side of a race: it returns, and a wake-up
    // given afterwards stays for the next wait.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The manual clock stands still, so the real 10 ms timer wins (index 1) and the operator
        // cancels the wait.
        auto r = co_await (async_wait(n, clock, 300s) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
    }));
    EXPECT_EQ(clock.pending_waits(), 0u) << "the cancelled wait left no callback";
    n.notify();
    // This form has no time-out. Had the cancelled wait kept the permit, run would give up after
    // 20 s and return false.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await async_wait(n)); }));
    // async_sleep follows the clock.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
        auto start = clock.mono();
        poke = std::thread([&] {
            test::eventually([&] { return clock.pending_waits() == 1; }, 10s, 5ms);
            clock.advance(25s);
        });
        // The 25 s pass only through the helper's advance, so no real time of that length is
        // spent.
        co_await async_sleep(clock, 25s);
        EXPECT_GE(clock.mono() - start, 25s);
    }));
    poke.join();
}

TEST(RunBlocking, RunsOffTheRuntimeThreadAndGivesTheResult) {
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
        auto runtime = std::this_thread::get_id();
        // One thread runs this io_context, so its id tells the runtime's thread from the one doing
        // the blocking work.
        auto other = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(other, runtime);
        EXPECT_EQ(std::this_thread::get_id(), runtime) << "resumed on the runtime's thread";
        auto text = co_await run_blocking([] { return std::string("done"); });
        EXPECT_EQ(text, "done");
    }));
}

}  // namespace
}  // namespace plenwarth
