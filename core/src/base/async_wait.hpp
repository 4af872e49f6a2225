#pragma once
// Waits for Asio coroutines that follow the injected Clock, and a way to run
// blocking work (HTTP calls, file I/O) off the runtime's threads.
//
//   co_await async_sleep(*clock, 30s);              // 30 s of the clock's time
//   bool woke = co_await async_wait(wake, *clock, 30s);  // a wake-up or the time-out
//   auto resp = co_await run_blocking([&] { return client.send(req); });
//
// Each wait ends early, returning (false for async_wait), when the awaiting
// operation is cancelled through its cancellation slot (for example the losing
// side of an awaitable_operators race); no callback outlives it.
// Heavy (Asio): include only where coroutines wait.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/clock.hpp"
#include "base/notify.hpp"

namespace plenwarth {

// Waits `span` of `clock`'s time.
boost::asio::awaitable<void> async_sleep(const Clock& clock, std::chrono::nanoseconds span);

// Waits for a wake-up of `n` or `timeout` of `clock`'s time, whichever comes
// first; true when a wake-up came (and was taken).
boost::asio::awaitable<bool> async_wait(Notify& n, const Clock& clock,
                                        std::chrono::nanoseconds timeout);

// Waits for a wake-up of `n` without a time-out; false only when cancelled.
boost::asio::awaitable<bool> async_wait(Notify& n);

namespace detail {
// Runs `job` on the process's blocking pool.
void post_blocking(std::function<void()> job);
// Calls `start` with a completion; resumes (on the coroutine's executor) once
// the completion has been called, from any thread. Ignores cancellation.
boost::asio::awaitable<void> await_signal(std::function<void(std::function<void()>)> start);
}  // namespace detail

// Runs `f` on the process's pool of blocking threads and gives its result
// (not void); the calling coroutine's thread is free meanwhile. Not
// cancellable: the coroutine resumes when `f` has returned, so `f` may use
// what the coroutine owns. Bound `f` in time (HTTP requests have time-outs).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    // The result's home outlives both sides; the job is a named local (not a
    // temporary of the co_await expression) so it stays put in the frame.
    auto slot = std::make_shared<std::optional<R>>();
    auto job = std::make_shared<F>(std::move(f));
    std::function<void(std::function<void()>)> start = [slot, job](std::function<void()> done) {
        detail::post_blocking([slot, job, done = std::move(done)] {
            slot->emplace((*job)());
            done();
        });
    };
    co_await detail::await_signal(std::move(start));
    R result = std::move(**slot);
    co_return result;
}

}  // namespace plenwarth
