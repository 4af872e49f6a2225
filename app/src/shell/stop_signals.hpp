#pragma once
// The stop signals: SIGINT, SIGTERM and SIGHUP end the station in order
// (exit_app(0) of shell/lifecycle.hpp: capture processes ended, logs
// flushed, status 0), whichever thread the kernel hands them to.
//
// They are blocked in every thread and taken by one thread with sigwait. The
// mask is inherited by each new thread, so it must be set before the first
// one starts: the program blocks them from its executable's pre-init array
// (block_stop_signals()), which runs before the initialisers of the shared
// libraries it links, some of which start threads before main().
#include <signal.h>

namespace plenwarth::shell {

// SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signals();

// Blocks the stop signals in the calling thread. Async-signal-safe and
// without dependencies, so it may run before any initialiser.
void block_stop_signals();

// Starts the thread that waits for a stop signal, logs "收到信号 {}，退出"
// with its number and calls exit_app(0). A signal that came before it
// started (pending, as they are blocked) ends the station at once.
void start_stop_signal_thread();

}  // namespace plenwarth::shell
