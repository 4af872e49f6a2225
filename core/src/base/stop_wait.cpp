#include "base/stop_wait.hpp"

#include <algorithm>
#include <atomic>
#include <random>

namespace plenwarth {

using namespace std::chrono_literals;

namespace {

bool coin() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return (gen() & 1U) != 0;
}

}  // namespace

std::chrono::nanoseconds wait_slice(const Clock& clock, std::chrono::nanoseconds left) {
    if (&clock == system_clock().get()) return std::min<std::chrono::nanoseconds>(left, 100ms);
    return 2ms;
}

bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Clock& clock,
                MonoTime deadline, const std::stop_token& stop,
                const std::function<bool()>& ready) {
    std::mutex& m = *lock.mutex();
    // On real time the condition variable keeps the deadline itself: an idle
    // wait then costs one wake-up (its end) and no timer thread. Other clocks
    // end a pass with a timer callback.
    const bool real_time = &clock == system_clock().get();
    // Each pass ends with `ready`, the stop, the deadline, or one early timer
    // callback (a scaled clock's rounding), which arms the next pass.
    for (;;) {
        if (ready()) return true;
        if (stop.stop_requested() || clock.mono() >= deadline) return false;
        bool poked = false;  // guarded by m
        auto poke = [&m, &cv, &poked] {
            {
                std::lock_guard guard(m);
                poked = true;
            }
            cv.notify_all();
        };
        // The callbacks are made and dropped without the lock: either may run
        // (and take it) right then, and dropping one waits for its run to end.
        lock.unlock();
        {
            auto timer = real_time ? nullptr : clock.at(deadline, poke);
            std::stop_callback on_stop(stop, poke);
            lock.lock();
            if (real_time) {
                cv.wait_until(lock, deadline, [&] { return poked || ready(); });
            } else {
                cv.wait(lock, [&] { return poked || ready(); });
            }
            lock.unlock();
        }
        lock.lock();
    }
}

WaitEnd wait_timer_or_wake(const Clock& clock, std::chrono::nanoseconds d, Notify* wake,
                           std::stop_token stop) {
    const auto deadline = clock.mono() + d;
    for (;;) {
        if (stop.stop_requested()) return WaitEnd::Stopped;
        const bool wake_first = coin();
        if (wake_first && wake != nullptr && wake->try_take()) return WaitEnd::Wake;
        if (clock.mono() >= deadline) return WaitEnd::Timer;
        if (!wake_first && wake != nullptr && wake->try_take()) return WaitEnd::Wake;
        if (wake != nullptr) {
            if (wake->wait_until(clock, deadline, stop)) return WaitEnd::Wake;
        } else {
            std::mutex m;
            std::condition_variable cv;
            std::unique_lock lock(m);
            wait_until(lock, cv, clock, deadline, stop, [] { return false; });
        }
    }
}

bool sleep_for(const Clock& clock, std::chrono::nanoseconds d, std::stop_token stop) {
    return wait_timer_or_wake(clock, d, nullptr, std::move(stop)) != WaitEnd::Stopped;
}

bool run_bounded(const Clock& clock, std::chrono::nanoseconds bound,
                 const std::function<void(std::stop_token)>& run, std::stop_token stop) {
    std::stop_source run_stop;
    std::atomic<bool> expired{false};
    std::stop_callback forward(stop, [&] { run_stop.request_stop(); });
    // The bound counts on the station clock; the run ends on its own first,
    // or is asked to stop and finishes what it is doing.
    const auto bound_wait = clock.at(clock.mono() + bound, [&] {
        expired = true;
        run_stop.request_stop();
    });
    run(run_stop.get_token());
    return !expired;
}

}  // namespace plenwarth
