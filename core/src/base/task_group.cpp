#include "base/task_group.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/panic.hpp"

namespace plenwarth {

// A task's thread is joined after its task returned: by the next task to
// return (each joins the one that returned before it), or by wait_idle().
// So at most one ended thread waits to be joined, and a wait that saw the
// group idle also saw every thread end, exit handlers included (OpenSSL
// frees a thread's random generator in one; when the process exits before,
// OpenSSL's own cleanup at exit leaves that generator unfreed).
struct TaskGroup::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;  // tasks not yet returned; guarded by mutex
    std::size_t joining = 0;  // waiters joining an ended thread; guarded by mutex
    std::thread ended;        // the last thread whose task returned, not joined; guarded by mutex

    // The last owner is the group, or the ended thread itself on its way out.
    ~Shared() {
        if (!ended.joinable()) return;
        if (ended.get_id() == std::this_thread::get_id())
            ended.detach();
        else
            ended.join();
    }
};

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

// Threads still running keep `Shared` alive through their own reference.
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(std::function<void()> fn) {
    auto shared = shared_;
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    const auto run = [task] {
        guard_thread([&] { (*task)(); });
        *task = nullptr;  // drop captured state before the group counts the task as done
    };
    // The thread's own handle, set under the mutex before the thread can take it.
    auto own = std::make_shared<std::thread>();
    std::unique_lock lock(shared->mutex);
    ++shared->running;
    try {
        *own = std::thread([shared, own, run] {
            run();
            std::thread earlier;
            {
                std::lock_guard done(shared->mutex);
                earlier = std::exchange(shared->ended, std::move(*own));
                if (--shared->running == 0) shared->idle.notify_all();
            }
            // Its task has returned: this waits only for its exit handlers.
            if (earlier.joinable()) earlier.join();
        });
    } catch (const std::system_error& e) {
        lock.unlock();
        // No thread to be had: run the task here rather than lose it.
        spdlog::warn("无法启动后台线程（{}），任务改为同步执行", e.what());
        run();
        lock.lock();
        if (--shared->running == 0) shared->idle.notify_all();
    }
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool TaskGroup::wait_idle(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        const bool quiet = s.idle.wait_until(
            lock, until, [&] { return s.running == 0 && (s.ended.joinable() || s.joining == 0); });
        if (!quiet) return false;
        if (!s.ended.joinable()) return true;
        // Every task has returned; the last thread (which joins the one
        // before it) is still ending.
        std::thread last = std::move(s.ended);
        ++s.joining;
        lock.unlock();
        last.join();
        lock.lock();
        if (--s.joining == 0) s.idle.notify_all();
    }
}

}  // namespace plenwarth
