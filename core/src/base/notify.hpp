#pragma once
// A wake-up notification: `notify` wakes one waiting task; when nobody waits,
// the wake-up is stored (at most one) and the next wait returns at once.
// Several wake-ups before a wait count as one; notifying never blocks.
//
// Thread-safe. The blocking waits here block the calling thread, so loops that
// use them run on their own threads (or a blocking pool); coroutines on an
// Asio runtime use base/async_wait.hpp, built on `arm`.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace plenwarth {

class Clock;

class Notify {
public:
    void notify() { notify_with(std::nullopt); }
    // As notify(), naming the wake-up for the waiter's log line: `line` is
    // the line to write when this wake-up ends a wait ("" for none: a routine
    // wake-up). A plain notify() leaves the waiter's own line. Of several
    // wake-ups before a wait, a named one's line wins over a plain one's,
    // which wins over a silent one's (a routine wake-up never hides one that
    // says what happened); of equal ones the first is kept.
    void notify(std::string_view line) { notify_with(std::string(line)); }

    // Takes a stored wake-up without waiting; true when there was one.
    bool try_take() {
        std::lock_guard lock(mutex_);
        return take();
    }

    // Waits up to `timeout` (real time) for a wake-up; true when one came (and takes it).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return stored_; });
        return take();
    }

    // The line given with the wake-up taken last (nothing for a plain
    // notify(), or before any was taken). The waiter reads it right after
    // its wait ended on a wake-up:
    //
    //   if (wait_timer_or_wake(...) == WaitEnd::Wake)
    //       log_line(wake.taken_line().value_or(std::string(own_line)));
    std::optional<std::string> taken_line() {
        std::lock_guard lock(mutex_);
        return taken_line_;
    }

    // Waits up to `timeout` of `clock`'s time for a wake-up; true when one
    // came (and takes it).
    bool wait_for(const Clock& clock, std::chrono::nanoseconds timeout);
    // Waits for a wake-up until `clock` reaches `deadline` or `stop` is
    // requested; true when one came (and takes it).
    bool wait_until(const Clock& clock, std::chrono::steady_clock::time_point deadline,
                    const std::stop_token& stop = {});

    // For waiters that cannot block: when no wake-up is stored, keeps `fn`
    // and returns true; the next notify() calls it once (on the notifying
    // thread, outside the lock) and leaves the wake-up stored for the waiter
    // to take. A later arm replaces an earlier `fn`. When a wake-up is already
    // stored, keeps nothing and returns false.
    bool arm(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (stored_) return false;
        armed_ = std::move(fn);
        return true;
    }
    // Drops a kept `fn` that has not been called.
    void disarm() {
        std::function<void()> old;
        std::lock_guard lock(mutex_);
        old = std::exchange(armed_, nullptr);
    }

private:
    void notify_with(std::optional<std::string> line) {
        std::function<void()> armed;
        {
            std::lock_guard lock(mutex_);
            if (!stored_ || rank(line) > rank(line_)) line_ = std::move(line);
            stored_ = true;
            armed = std::exchange(armed_, nullptr);
        }
        cv_.notify_one();
        if (armed) armed();
    }
    // How much a wake-up's line says: silent, the waiter's own, named.
    static int rank(const std::optional<std::string>& line) {
        if (!line) return 1;
        return line->empty() ? 0 : 2;
    }
    // Takes the stored wake-up and its line; mutex_ held.
    bool take() {
        if (!stored_) return false;
        stored_ = false;
        taken_line_ = std::exchange(line_, std::nullopt);
        return true;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stored_ = false;                    // guarded by mutex_
    std::optional<std::string> line_;        // guarded by mutex_: the stored wake-up's
    std::optional<std::string> taken_line_;  // guarded by mutex_: the last taken one's
    std::function<void()> armed_;            // guarded by mutex_
};

}  // namespace plenwarth
