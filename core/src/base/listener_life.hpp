#pragma once
// The life of a server's listener as its owner sees it: bound to a port,
// then finished (a failed bind, a failed accept, or stop()). The server's
// thread marks each step; the owner waits for the bind or asks whether the
// listener has ended.
//
// A server's state derives from it and guards its own members with the same
// `mutex`, waking waiters on `cv` after each change. No network headers: the
// listener itself lives in the server's source.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace plenwarth {

class ListenerLife {
public:
    // Guards the steps below and the deriving server's own members.
    mutable std::mutex mutex;
    // Woken after every change made under `mutex`.
    std::condition_variable cv;

    // The listener took `port`.
    void mark_bound(std::uint16_t port) {
        std::lock_guard lock(mutex);
        bound_ = port;
        cv.notify_all();
    }
    // The listener has ended; it stays so.
    void mark_finished() {
        std::lock_guard lock(mutex);
        finished_ = true;
        cv.notify_all();
    }
    // Waits (up to `timeout`) until the listener is bound or has ended; the
    // bound port, or nothing when it did not bind.
    std::optional<std::uint16_t> wait_bound(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, timeout, [&] { return bound_ || finished_; });
        return bound_;
    }
    bool finished() const {
        std::lock_guard lock(mutex);
        return finished_;
    }

private:
    std::optional<std::uint16_t> bound_;  // guarded by mutex
    bool finished_ = false;               // guarded by mutex
};

}  // namespace plenwarth
