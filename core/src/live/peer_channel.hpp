#pragma once
// A channel between a live session's bridge and its peer thread: a queue
// behind a mutex, unbounded or bounded, that either side may close.
//
//   auto ch = std::make_shared<PeerChannel<int>>(64);   // 0: unbounded
//   ch->send(1);               // blocks while full; false once closed
//   auto r = ch->recv_for(200ms);  // a value, or Timeout / Closed
//
// After close() sends fail, and receivers get what is still queued, then
// Closed. A notify hook (set before use) runs after each send and on close,
// for a receiver that waits on an event loop rather than a thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace plenwarth::live {

enum class ChannelWait { Timeout, Closed };

template <class T>
class PeerChannel {
public:
    explicit PeerChannel(std::size_t capacity = 0) : capacity_(capacity) {}

    // Runs after every send and on close, outside the lock. Set it before the
    // channel is shared.
    void set_notify(std::function<void()> notify) { notify_ = std::move(notify); }

    // Queues `value`, waiting while the channel is full; false when closed.
    bool send(T value) {
        {
            std::unique_lock lock(mutex_);
            space_.wait(lock,
                        [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        if (notify_) notify_();
        return true;
    }

    // The next value without waiting; none when empty (closed or not).
    std::optional<T> try_recv() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    // The next value, waiting at most `limit`.
    std::variant<T, ChannelWait> recv_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
        if (auto v = take(lock)) return std::move(*v);
        return closed_ ? ChannelWait::Closed : ChannelWait::Timeout;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        space_.notify_all();
        if (notify_) notify_();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    std::function<void()> notify_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;  // a value queued, or closed
    std::condition_variable space_;  // a value taken, or closed
    std::deque<T> queue_;            // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};

}  // namespace plenwarth::live
