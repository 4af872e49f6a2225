#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it
// was created, in order. The channel keeps the last `capacity` values; a
// receiver that falls further behind skips to the oldest kept value and is
// told how many it missed. A send with no receivers keeps nothing.
//
//   auto tx = Broadcast<int>::create(32);
//   auto rx = tx.subscribe();
//   tx.send(1);
//   auto got = rx.recv_for(std::chrono::milliseconds{100});  // got.value == 1
//
// Thread-safe: senders and receivers may live on any threads. The channel is
// closed when the last sender is destroyed, or by close(); receivers then
// drain what is left and get Closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace plenwarth {

template <class T>
struct BroadcastRecv {
    enum class Kind { Value, Empty, Lagged, Closed };
    Kind kind = Kind::Empty;
    std::optional<T> value;    // Kind::Value
    std::uint64_t missed = 0;  // Kind::Lagged: values this receiver lost

    bool has_value() const { return kind == Kind::Value; }
};

template <class T>
class BroadcastReceiver;

template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
        std::mutex mutex;
        std::condition_variable cv;
        const std::size_t capacity;
        std::deque<T> values;       // guarded by mutex
        std::uint64_t first = 0;    // sequence number of values.front(); guarded by mutex
        std::size_t receivers = 0;  // guarded by mutex
        std::size_t senders = 0;    // guarded by mutex
        bool closed = false;        // guarded by mutex
        // Callbacks of receivers that wait asynchronously; guarded by mutex.
        std::map<std::uint64_t, std::function<void()>> wakers;
        std::uint64_t next_waker = 0;  // guarded by mutex

        // Calls every waker, outside the mutex.
        void wake_all() {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard lock(mutex);
                for (auto& [id, fn] : wakers) calls.push_back(fn);
            }
            for (auto& fn : calls) fn();
        }
    };

public:
    // A new channel keeping at most `capacity` values; returns its first sender.
    static Broadcast create(std::size_t capacity) {
        return Broadcast(std::make_shared<State>(capacity));
    }

    Broadcast(const Broadcast& o) : Broadcast(o.state_) {}
    Broadcast& operator=(const Broadcast& o) {
        if (this != &o) {
            release();
            state_ = o.state_;
            attach();
        }
        return *this;
    }
    ~Broadcast() { release(); }

    // Sends to every current receiver; returns how many there were (0: dropped).
    std::size_t send(T value) {
        std::size_t n;
        {
            std::lock_guard lock(state_->mutex);
            n = state_->receivers;
            if (n == 0 || state_->closed) return 0;
            state_->values.push_back(std::move(value));
            if (state_->values.size() > state_->capacity) {
                state_->values.pop_front();
                ++state_->first;
            }
        }
        state_->cv.notify_all();
        state_->wake_all();
        return n;
    }

    // Closes the channel for every sender and receiver: later sends are
    // dropped, receivers drain what is kept and then get Closed.
    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->cv.notify_all();
        state_->wake_all();
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    friend class BroadcastReceiver<T>;
    explicit Broadcast(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->closed = true;
        }
        state_->cv.notify_all();
        state_->wake_all();
    }

    std::shared_ptr<State> state_;
};

template <class T>
class BroadcastReceiver {
    using State = typename Broadcast<T>::State;

public:
    BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        next_ = o.next_;
        ++state_->receivers;
    }
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : state_(std::move(o.state_)),
          next_(o.next_),
          waker_(std::exchange(o.waker_, std::nullopt)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    ~BroadcastReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        if (waker_) state_->wakers.erase(*waker_);
    }

    // Calls `wake` (on the sending thread, without any lock held) after every
    // send and when the channel closes, so an event loop can poll try_recv()
    // instead of blocking. Keep `wake` short: post to your own loop. One waker
    // per receiver; a second call replaces the first.
    void set_waker(std::function<void()> wake) {
        std::lock_guard lock(state_->mutex);
        if (waker_) state_->wakers.erase(*waker_);
        waker_ = state_->next_waker++;
        state_->wakers.emplace(*waker_, std::move(wake));
    }

    // The next value, or Empty/Lagged/Closed without waiting.
    BroadcastRecv<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

    // Waits up to `timeout` for the next value; Empty when none came.
    template <class Rep, class Period>
    BroadcastRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return ready(); });
        return take(lock);
    }

private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        next_ = state_->first + state_->values.size();
        ++state_->receivers;
    }

    // Requires the state's mutex.
    bool ready() const {
        return next_ < state_->first + state_->values.size() || state_->closed ||
               next_ < state_->first;
    }

    // Requires the state's mutex.
    BroadcastRecv<T> take(std::unique_lock<std::mutex>&) {
        BroadcastRecv<T> r;
        if (next_ < state_->first) {
            r.kind = BroadcastRecv<T>::Kind::Lagged;
            r.missed = state_->first - next_;
            next_ = state_->first;
            return r;
        }
        std::uint64_t end = state_->first + state_->values.size();
        if (next_ < end) {
            r.kind = BroadcastRecv<T>::Kind::Value;
            r.value = state_->values[static_cast<std::size_t>(next_ - state_->first)];
            ++next_;
            return r;
        }
        r.kind = state_->closed ? BroadcastRecv<T>::Kind::Closed : BroadcastRecv<T>::Kind::Empty;
        return r;
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;              // sequence number of the next value to read
    std::optional<std::uint64_t> waker_;  // id of this receiver's waker
};

}  // namespace plenwarth
