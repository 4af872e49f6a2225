#pragma once
// For a test tool that runs until SIGTERM or SIGINT: included once, by the
// tool's main file, it blocks the two before the initialisers of the shared
// libraries (some of which start threads), so every thread inherits the
// block and only wait_for_stop_signal() takes them.
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/atomic_file.hpp"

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

// Writes `text` to `file` (0600, whole or not at all), says "ready <file>"
// on standard output, waits for SIGTERM or SIGINT and says "stopping on
// signal <n>". Throws when the file cannot be written.
inline void announce_and_wait(const std::filesystem::path& file, const std::string& text) {
    if (auto st = write_file_atomic(file, text, 0600); !st) throw std::runtime_error(st.error());
    std::cout << "ready " << file.string() << std::endl;
    const int sig = wait_for_stop_signal();
    std::cout << "stopping on signal " << sig << std::endl;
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
