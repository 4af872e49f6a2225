#pragma once
// Runs a child process from an Asio coroutine without holding the
// coroutine's thread:
//
//   auto run = co_await run_process_async({.argv = {"tool", "--x"}, .timeout = 5s});
//
// The child runs as run_process runs it (own process group, output read as it
// arrives, the group killed and reaped at the time-out). Cancelling the
// awaiting operation (the losing side of an awaitable_operators race, a
// cancelled task) kills the group too; the coroutine resumes only once the
// child is reaped, with a result whose `stopped` is set. Heavy (Asio).
#include <boost/asio/awaitable.hpp>

#include "base/process.hpp"
#include "base/result.hpp"

namespace plenwarth {

boost::asio::awaitable<Result<ProcessResult>> run_process_async(ProcessOptions opts);

}  // namespace plenwarth
