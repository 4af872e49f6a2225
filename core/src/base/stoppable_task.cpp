#include "base/stoppable_task.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "base/stop_wait.hpp"

namespace plenwarth {

struct StoppableTask::Shared {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;      // guarded by mutex
    bool panicked = false;  // guarded by mutex
    std::thread thread;     // touched only by the owner
};

namespace {

// Threads of tasks let go before they ended.
struct Released {
    std::mutex mutex;
    std::list<std::shared_ptr<StoppableTask::Shared>> tasks;  // guarded by mutex
};

Released& released() {
    static Released* r = new Released;  // lives to the end, joined by join_released_tasks
    return *r;
}

bool is_done(StoppableTask::Shared& s) {
    std::lock_guard lock(s.mutex);
    return s.done;
}

void join_done(std::list<std::shared_ptr<StoppableTask::Shared>>& list) {
    for (auto it = list.begin(); it != list.end();) {
        if (is_done(**it)) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

StoppableTask::StoppableTask(Body body) : shared_(std::make_shared<Shared>()) {
    shared_->thread =
        std::thread([s = shared_.get(), body = std::move(body), token = shared_->stop.get_token()] {
            bool threw = false;
            try {
                body(token);
            } catch (const std::exception& e) {
                threw = true;
                spdlog::error("task ended by an exception: {}", e.what());
            } catch (...) {
                threw = true;
                spdlog::error("task ended by an unknown exception");
            }
            std::lock_guard lock(s->mutex);
            s->done = true;
            s->panicked = threw;
            s->cv.notify_all();
        });
}

StoppableTask& StoppableTask::operator=(StoppableTask&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

StoppableTask::~StoppableTask() { release(); }

void StoppableTask::release() {
    if (!shared_) return;
    shared_->stop.request_stop();
    auto s = std::move(shared_);
    if (is_done(*s)) {
        if (s->thread.joinable()) s->thread.join();
        return;
    }
    auto& r = released();
    std::lock_guard lock(r.mutex);
    join_done(r.tasks);
    r.tasks.push_back(std::move(s));
}

void StoppableTask::request_stop() {
    if (shared_) shared_->stop.request_stop();
}

bool StoppableTask::finished() const { return !shared_ || is_done(*shared_); }

bool StoppableTask::panicked() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return shared_->panicked;
}

bool StoppableTask::wait_finished(const Clock& clock, std::chrono::nanoseconds timeout) const {
    if (!shared_) return true;
    std::unique_lock lock(shared_->mutex);
    return wait_until(lock, shared_->cv, clock, clock.mono() + timeout, {},
                      [&] { return shared_->done; });
}

bool join_released_tasks(std::chrono::milliseconds timeout) {
    auto& r = released();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(r.mutex);
            join_done(r.tasks);
            if (r.tasks.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace plenwarth
