/*
 * Runs detached coroutines on a single background thread and counts those still unfinished. A
 * spawn raises the count, hands the coroutine to the io_context, and the completion handler logs a
 * throw, calls the panic callback and lowers the count. Waiters sleep on a condition variable tied
 * to that count, which is the state shared between threads.
 */
#include "packvideo/cloud/b3_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "base/panic.hpp"

namespace plenwarth {
namespace asio = boost::asio;

namespace {

class B3Runtime {
public:
    // The thread starts in the constructor body, when all members exist, because it uses io_ at
    // once. The work guard keeps run() from returning while no task is queued.
    B3Runtime() : guard_(asio::make_work_guard(io_)) {
        std::thread([this] {
            // A handler that throws is a fault of that handler alone.
            for (int restarts = 0; restarts < 1'000'000; ++restarts) {
                // After an exception, run() may be called again without a restart(), so the
                // remaining handlers carry on.
                try {
                    io_.run();
                    return;
                } catch (...) {
                    log_panic(current_panic_message(), "b3_runtime");
                }
            }
        }).detach();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        cv_.notify_all();
    }
    std::size_t running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so an idle runtime returns true at once,
        // and spurious wakeups are absorbed.
        return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t running_ = 0;  // guarded by mutex_
};

B3Runtime& runtime() {
    // Lives for the process: sessions may still run while statics go away.
    static auto* rt = new B3Runtime();
    return *rt;
}

}  // namespace

asio::any_io_executor b3_executor() { return runtime().executor(); }

void b3_spawn(asio::awaitable<void> task, std::source_location where) {
    b3_spawn_guarded(std::move(task), nullptr, where);
}

void b3_spawn_guarded(asio::awaitable<void> task, std::function<void(const std::string&)> on_panic,
                      std::source_location where) {
    auto& rt = runtime();
    // Counted before co_spawn, so a b3_wait_idle right after the spawn already sees this task.
    rt.begin();
    asio::co_spawn(rt.executor(), std::move(task),
                   [&rt, on_panic = std::move(on_panic), where](std::exception_ptr e) {
                       if (e) {
                           std::string message;
                           try {
                               // Rethrown only to make it the current exception, which
                               // current_panic_message() reads.
                               std::rethrow_exception(e);
                           } catch (...) {
                               message = current_panic_message();
                           }
                           log_panic(message, location_text(where));
                           if (on_panic) guard_thread([&] { on_panic(message); });
                       }
                       // Last step on purpose: b3_wait_idle cannot report idle before the panic
                       // line and on_panic are done.
                       rt.end();
                   });
}

std::size_t b3_running() { return runtime().running(); }

bool b3_wait_idle(std::chrono::milliseconds limit) { return runtime().wait_idle(limit); }

}  // namespace plenwarth
