#pragma once
// A wake-up notification: `notify` wakes one waiting task; when nobody waits,
// the wake-up is stored (at most one) and the next wait returns at once.
//
// Thread-safe; waits block the calling thread, so loops that use it run on
// their own threads (or a blocking pool), never on an event-loop thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace plenwarth {

class Notify {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            stored_ = true;
        }
        cv_.notify_one();
    }

    // Takes a stored wake-up without waiting; true when there was one.
    bool try_take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stored_, false);
    }

    // Waits up to `timeout` for a wake-up; true when one came (and takes it).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return stored_; });
        return std::exchange(stored_, false);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stored_ = false;  // guarded by mutex_
};

}  // namespace plenwarth
