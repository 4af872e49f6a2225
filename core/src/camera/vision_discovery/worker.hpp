#pragma once
// Calls of the discovery jobs that run on worker threads of their own.
//
// A Worker<R> starts fn(std::stop_token) on a thread of discovery_tasks()
// and gives its value once it has returned. Destroying the
// Worker, or asking it to stop, requests stop through the token and stops
// waiting; the call then ends by its own limits (every call handed here is
// bounded in time) and its value is dropped.
//
//   Worker<int> w([](std::stop_token st) { return slow_count(st); });
//   if (w.wait_until(deadline)) use(w.take());
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/task_group.hpp"
#include "camera/vision_discovery/job_store.hpp"

namespace plenwarth::vision_discovery {

template <class R>
class Worker {
public:
    template <class F>
    explicit Worker(F fn) : state_(std::make_shared<State>()) {
        discovery_tasks().spawn(
            [state = state_, fn = std::move(fn), token = state_->stop.get_token()]() mutable {
                std::optional<R> v;
                try {
                    v.emplace(fn(token));
                } catch (...) {
                    std::lock_guard lock(state->mutex);
                    state->done = true;
                    state->cv.notify_all();
                    throw;
                }
                std::lock_guard lock(state->mutex);
                state->value = std::move(v);
                state->done = true;
                state->cv.notify_all();
            });
    }
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept {
        if (this != &other) {
            request_stop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { request_stop(); }

    void request_stop() {
        if (state_) state_->stop.request_stop();
    }
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // Waits until the call has returned or `until` has come; true when it returned.
    bool wait_until(std::chrono::steady_clock::time_point until) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_until(lock, until, [&] { return state_->done; });
    }
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->done; });
    }
    // The value, once returned; nothing when the call threw. Once only.
    std::optional<R> take() {
        std::lock_guard lock(state_->mutex);
        return std::move(state_->value);
    }

private:
    struct State {
        std::stop_source stop;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;       // guarded by mutex
        std::optional<R> value;  // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace plenwarth::vision_discovery
