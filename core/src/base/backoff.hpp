#pragma once
// Doubling back-off for retries that go on until they land (a configuration
// save that failed, a report that must reach the cloud once) and for loops
// that start a long-running body again (supervised tasks, the realtime probe).
//
//   Backoff b{5s, 5min};             // 5 s, 10 s, 20 s ... then 5 min each time
//   retry_with_backoff(*clock, b, [&] { return cfg.save().has_value(); }, stop);
//   sleep_for(*clock, b.next_after(ran, 10min), stop);   // a long run starts over
//
// The waits follow the injected Clock, so tests move time instead of sleeping.
#include <chrono>
#include <functional>
#include <stop_token>

#include "base/clock.hpp"

namespace plenwarth {

class Backoff {
public:
    Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max)
        : first_(first), max_(max), next_(first) {}
    // The delay to wait now; the one after it is twice as long, up to the maximum.
    std::chrono::nanoseconds next() {
        const auto d = next_;
        next_ = next_ >= max_ / 2 ? max_ : next_ * 2;
        return d;
    }
    // Back to the first delay.
    void reset() { next_ = first_; }
    // The delay after a run that lasted `run`: next(), except that a run of
    // `long_run` or more first starts the back-off over.
    std::chrono::nanoseconds next_after(std::chrono::nanoseconds run,
                                        std::chrono::nanoseconds long_run) {
        if (run >= long_run) reset();
        return next();
    }

private:
    std::chrono::nanoseconds first_;
    std::chrono::nanoseconds max_;
    std::chrono::nanoseconds next_;
};

// Waits the back-off's next delay, then calls `attempt`; again and again until
// an attempt returns true (then true) or `stop` is requested (then false).
// The first attempt comes after the first delay. Blocks the calling thread.
bool retry_with_backoff(const Clock& clock, Backoff backoff, const std::function<bool()>& attempt,
                        std::stop_token stop);

}  // namespace plenwarth
