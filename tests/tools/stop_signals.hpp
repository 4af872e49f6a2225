#pragma once
// For a test tool that runs until SIGTERM or SIGINT: included once, by the
// tool's main file, it blocks the two before the initialisers of the shared
// libraries (some of which start threads), so every thread inherits the
// block and only wait_for_stop_signal() takes them.
#include <pthread.h>
#include <signal.h>

namespace plenwarth::test {

// SIGTERM and SIGINT.
inline sigset_t stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    return stop;
}

// Waits for SIGTERM or SIGINT; gives the one that came.
inline int wait_for_stop_signal() {
    const sigset_t stop = stop_signals();
    int sig = 0;
    sigwait(&stop, &sig);
    return sig;
}

// Internal to each tool that includes this (one entry of its .preinit_array).
namespace stop_signals_detail {
inline void block_stop_signals(int, char**, char**) {
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockStopSignalsFirst)(
    int, char**, char**) = block_stop_signals;
}  // namespace stop_signals_detail

}  // namespace plenwarth::test
