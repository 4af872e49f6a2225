#include "base/stop_wait.hpp"

#include <algorithm>
#include <random>
#include <thread>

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

WaitEnd wait_timer_or_wake(const Clock& clock, std::chrono::nanoseconds d, Notify* wake,
                           std::stop_token stop) {
    const auto deadline = clock.mono() + d;
    for (;;) {
        if (stop.stop_requested()) return WaitEnd::Stopped;
        const bool wake_first = coin();
        if (wake_first && wake != nullptr && wake->try_take()) return WaitEnd::Wake;
        const auto now = clock.mono();
        if (now >= deadline) return WaitEnd::Timer;
        if (!wake_first && wake != nullptr && wake->try_take()) return WaitEnd::Wake;
        const auto s = wait_slice(clock, deadline - now);
        if (wake != nullptr) {
            if (wake->wait_for(s)) return WaitEnd::Wake;
        } else {
            std::this_thread::sleep_for(s);
        }
    }
}

bool sleep_for(const Clock& clock, std::chrono::nanoseconds d, std::stop_token stop) {
    return wait_timer_or_wake(clock, d, nullptr, std::move(stop)) != WaitEnd::Stopped;
}

}  // namespace plenwarth
