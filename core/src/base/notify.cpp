/*
 * Waits measured on a given clock; a timeout is first turned into a deadline on it.
 */
#include "base/notify.hpp"

#include "base/clock.hpp"
#include "base/stop_wait.hpp"

namespace plenwarth {

bool Notify::wait_for(const Clock& clock, std::chrono::nanoseconds timeout) {
    return wait_until(clock, clock.mono() + timeout);
}

bool Notify::wait_until(const Clock& clock, std::chrono::steady_clock::time_point deadline,
                        const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    plenwarth::wait_until(lock, cv_, clock, deadline, stop, [this] { return stored_; });
    // The result depends on the stored wake-up alone, so one that arrives right at the deadline
    // still counts.
    return take();
}

}  // namespace plenwarth
