#include "base/backoff.hpp"

#include <condition_variable>
#include <mutex>

namespace plenwarth {

bool wait_for_or_stop(const Clock& clock, std::chrono::nanoseconds span, std::stop_token stop) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool fired = false;  // guarded by mutex
    };
    auto shared = std::make_shared<Shared>();
    auto wake = [shared](bool fired) {
        std::lock_guard lock(shared->mutex);
        if (fired) shared->fired = true;
        shared->cv.notify_all();
    };
    auto timer = clock.at(clock.mono() + span, [wake] { wake(true); });
    std::stop_callback on_stop(stop, [wake] { wake(false); });
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->fired || stop.stop_requested(); });
    return shared->fired && !stop.stop_requested();
}

bool retry_with_backoff(const Clock& clock, Backoff backoff, const std::function<bool()>& attempt,
                        std::stop_token stop) {
    for (;;) {
        if (!wait_for_or_stop(clock, backoff.next(), stop)) return false;
        if (attempt()) return true;
    }
}

}  // namespace plenwarth
