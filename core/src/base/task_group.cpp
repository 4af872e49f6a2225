#include "base/task_group.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <thread>

#include "base/panic.hpp"

namespace plenwarth {

struct TaskGroup::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
};

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

// Threads still running keep `Shared` alive through their own reference.
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->running;
    }
    auto shared = shared_;
    auto body = std::make_shared<std::function<void()>>([shared, fn = std::move(fn)]() mutable {
        guard_thread([&] { fn(); });
        fn = nullptr;  // drop captured state before the group counts the task as done
        std::lock_guard lock(shared->mutex);
        if (--shared->running == 0) shared->idle.notify_all();
    });
    try {
        std::thread([body] { (*body)(); }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: run the task here rather than lose it.
        spdlog::warn("无法启动后台线程（{}），任务改为同步执行", e.what());
        (*body)();
    }
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool TaskGroup::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->running == 0; });
}

}  // namespace plenwarth
