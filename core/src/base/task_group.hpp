#pragma once
// Detached background tasks that someone can still wait for.
//
// Print jobs, discovery runs and event forwarders run detached from the
// request that started them. Each runs on its own thread; the group counts
// the running ones so that a test (or an orderly stop) can wait for them to
// finish instead of leaving threads behind. Nobody has to join a task's
// thread: the group joins it once its task has returned.
//
// run_with_timeout() runs a job on a thread of the group and waits for its
// result up to a deadline. When the deadline passes first the caller gets
// nothing and goes on; the job keeps running to its own end and its result is
// dropped (the printer or spooler it talks to may still be busy with it).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace plenwarth {

class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs `fn` on a new thread. An exception escaping `fn` is logged and
    // swallowed, so a failed task never ends the process. Never waits for
    // other tasks.
    void spawn(std::function<void()> fn);

    // Tasks started and not yet returned.
    std::size_t running() const;

    // Waits until no task runs and the thread of each has ended, with its
    // exit handlers (where a library such as OpenSSL frees the thread's own
    // state): nothing a task ran outlives a true answer. False when
    // `timeout` passed first; once every task has returned, the wait for
    // their threads' ends is not cut short by it.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Runs `fn` on a thread of `group` and waits up to `timeout` for its value.
// Empty when the time ran out or `fn` threw; the late value is discarded.
template <class F, class R = std::invoke_result_t<F&>>
std::optional<R> run_with_timeout(TaskGroup& group, std::chrono::milliseconds timeout, F fn) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<R> value;  // guarded by mutex
    };
    auto slot = std::make_shared<Slot>();
    group.spawn([slot, job = std::optional<F>(std::move(fn))]() mutable {
        std::optional<R> v;
        try {
            v.emplace((*job)());
        } catch (...) {
            job.reset();
            std::lock_guard lock(slot->mutex);
            slot->done = true;
            slot->cv.notify_all();
            throw;
        }
        // What the job owns (a temporary file, say) is gone before the
        // caller hears of the result.
        job.reset();
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(v);
        slot->done = true;
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->done; })) return std::nullopt;
    return std::move(slot->value);
}

// The same for a job that can be asked to stop (its stop token): when the
// time runs out the job is asked to stop, and still not waited for.
template <class F, class R = std::invoke_result_t<F&, std::stop_token>>
std::optional<R> run_stoppable_with_timeout(TaskGroup& group, std::chrono::milliseconds timeout,
                                            F fn) {
    std::stop_source stop;
    auto got = run_with_timeout(
        group, timeout,
        [fn = std::move(fn), token = stop.get_token()]() mutable { return fn(token); });
    if (!got) stop.request_stop();
    return got;
}

}  // namespace plenwarth
