/*
 * Runs retries on the calling thread; `backoff` is taken by value, so the caller's own object
 * never advances.
 */
#include "base/backoff.hpp"

#include "base/stop_wait.hpp"

namespace plenwarth {

bool retry_with_backoff(const Clock& clock, Backoff backoff, const std::function<bool()>& attempt,
                        std::stop_token stop) {
    for (;;) {
        if (!sleep_for(clock, backoff.next(), stop)) return false;
        if (attempt()) return true;
    }
}

}  // namespace plenwarth
