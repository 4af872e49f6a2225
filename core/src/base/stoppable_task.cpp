#include "base/stoppable_task.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

struct TurnThreads::State {
    // One thread of the set.
    struct Worker {
        std::condition_variable cv;                   // a body was handed over, or the set closed
        StoppableTask::Body body;                     // guarded by State::mutex: the body to run
        std::shared_ptr<StoppableTask::Shared> task;  // guarded by State::mutex: its task
        bool busy = false;  // guarded by State::mutex: a body was handed over and not returned
        // The thread itself, and its end as `done`. The thread is touched
        // only under State::mutex, or by whoever took the worker out of the set.
        std::shared_ptr<StoppableTask::Shared> own = std::make_shared<StoppableTask::Shared>();
    };

    std::string name;
    std::mutex mutex;
    bool closed = false;                                          // guarded by mutex
    std::vector<std::shared_ptr<Worker>> workers;                 // guarded by mutex
    std::vector<std::shared_ptr<StoppableTask::Shared>> retired;  // guarded by mutex: to join
};

namespace {

using Worker = TurnThreads::State::Worker;

// Threads of tasks let go before they ended, and of turn threads let go
// while they ran a body.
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

// Joins and takes out the threads of `list` (a list or a vector) that have ended.
void join_done(auto& list) {
    std::erase_if(list, [](const std::shared_ptr<StoppableTask::Shared>& s) {
        if (!is_done(*s)) return false;
        if (s->thread.joinable()) s->thread.join();
        return true;
    });
}

// Runs a task's body; true when it ended by an exception (logged).
bool run_body(const StoppableTask::Body& body, std::stop_token token) {
    try {
        body(std::move(token));
        return false;
    } catch (const std::exception& e) {
        spdlog::error("task ended by an exception: {}", e.what());
    } catch (...) {
        spdlog::error("task ended by an unknown exception");
    }
    return true;
}

void finish(StoppableTask::Shared& s, bool threw) {
    std::lock_guard lock(s.mutex);
    s.done = true;
    s.panicked = threw;
    s.cv.notify_all();
}

// A turn thread: runs the bodies handed to it until its set closes, or until
// it finds another thread of the set waiting when its body has returned.
void work(std::shared_ptr<TurnThreads::State> st, std::shared_ptr<Worker> w) {
    if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
    std::unique_lock lock(st->mutex);
    for (;;) {
        w->cv.wait(lock, [&] { return w->task != nullptr || st->closed; });
        if (!w->task) break;  // closed while waiting
        auto body = std::exchange(w->body, {});
        auto task = std::exchange(w->task, {});
        lock.unlock();
        const bool threw = run_body(body, task->stop.get_token());
        body = nullptr;  // what it holds goes before the task counts as finished
        lock.lock();
        w->busy = false;
        // Waiting before the task ends: a task started on its end finds it.
        bool leave = st->closed;
        if (!leave && std::ranges::any_of(st->workers, [&](const std::shared_ptr<Worker>& o) {
                return o != w && !o->busy;
            })) {
            std::erase(st->workers, w);
            st->retired.push_back(w->own);
            leave = true;
        }
        lock.unlock();
        finish(*task, threw);
        task.reset();
        if (leave) break;
        lock.lock();
    }
    if (lock.owns_lock()) lock.unlock();
    finish(*w->own, false);
}

}  // namespace

StoppableTask::StoppableTask(Body body) : shared_(std::make_shared<Shared>()) {
    shared_->thread =
        std::thread([s = shared_.get(), body = std::move(body), token = shared_->stop.get_token()] {
            finish(*s, run_body(body, token));
        });
}

StoppableTask::StoppableTask(Body body, TurnThreads& threads)
    : shared_(std::make_shared<Shared>()) {
    auto& st = *threads.state_;
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard lock(st.mutex);
        join_done(st.retired);
        for (const auto& w : st.workers)
            if (!w->busy) {
                worker = w;
                break;
            }
        if (!worker) {
            worker = std::make_shared<Worker>();
            worker->own->thread = std::thread(work, threads.state_, worker);
            st.workers.push_back(worker);
        }
        worker->busy = true;
        worker->body = std::move(body);
        worker->task = shared_;
    }
    // After the unlock, so that the woken thread does not wait for the lock.
    worker->cv.notify_one();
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

TurnThreads::TurnThreads(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

TurnThreads::~TurnThreads() {
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<std::shared_ptr<StoppableTask::Shared>> join, let_go;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        workers = std::exchange(state_->workers, {});
        for (const auto& w : workers) (w->busy ? let_go : join).push_back(w->own);
        for (auto& r : std::exchange(state_->retired, {})) join.push_back(std::move(r));
    }
    for (const auto& w : workers) w->cv.notify_one();
    for (const auto& s : join)
        if (s->thread.joinable()) s->thread.join();
    if (let_go.empty()) return;
    auto& r = released();
    std::lock_guard lock(r.mutex);
    join_done(r.tasks);
    for (auto& s : let_go) r.tasks.push_back(std::move(s));
}

std::size_t TurnThreads::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers.size();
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
