#include "base/notify.hpp"

#include <memory>

#include "base/clock.hpp"

namespace plenwarth {

bool Notify::wait_for(const Clock& clock, std::chrono::nanoseconds timeout) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool poked = false;
    };
    auto s = std::make_shared<State>();
    auto poke = [s] {
        {
            std::lock_guard lock(s->m);
            s->poked = true;
        }
        s->cv.notify_all();
    };
    const auto deadline = clock.mono() + timeout;
    auto timer = clock.at(deadline, poke);
    // Each pass ends with the wake-up taken, the deadline passed, or one poke
    // (a wake-up another waiter took first, or the deadline).
    for (;;) {
        if (try_take()) {
            disarm();
            return true;
        }
        if (clock.mono() >= deadline) {
            disarm();
            return false;
        }
        if (!arm(poke)) continue;  // a wake-up arrived meanwhile
        std::unique_lock lock(s->m);
        s->cv.wait(lock, [&] { return s->poked; });
        s->poked = false;
    }
}

}  // namespace plenwarth
