#pragma once
// The runtime of the remote viewing sessions: one io_context on one thread of
// its own, made on first use and kept for the life of the process. Stream
// sessions, download sessions and their helpers run on it as coroutines;
// file reads, the video tool and HTTP calls leave it through run_blocking
// (base/async_wait.hpp), and every pause follows the session's Clock.
//
//   b3_spawn(stream_session(...));       // returns at once
//   b3_wait_idle(std::chrono::seconds{10});  // tests: until every task ended
//
// A task that throws ends alone with the panic line (base/panic.hpp); the
// runtime goes on. Thread safety: every function may be called from any
// thread. Heavy (Asio): include only where sessions are built.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <source_location>
#include <string>

namespace plenwarth {

// The runtime's executor (starts the runtime on first use).
boost::asio::any_io_executor b3_executor();

// Runs `task` on the runtime, detached; counted until it ends. A throw that
// leaves it is logged as a panic at `where` and swallowed.
void b3_spawn(boost::asio::awaitable<void> task,
              std::source_location where = std::source_location::current());

// Like b3_spawn, and calls `on_panic` (on the runtime's thread, after the
// panic line) with the message when the task threw; the download lane keeps
// a throwing download from ending its worker this way.
void b3_spawn_guarded(boost::asio::awaitable<void> task,
                      std::function<void(const std::string&)> on_panic,
                      std::source_location where = std::source_location::current());

// Tasks spawned and not yet ended.
std::size_t b3_running();

// Waits (real time) until no spawned task runs; false when `limit` passed
// first. For tests and an orderly stop.
bool b3_wait_idle(std::chrono::milliseconds limit);

}  // namespace plenwarth
