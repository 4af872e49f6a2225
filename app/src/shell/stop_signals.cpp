/*
 * Blocks the stop signals, then lets one detached thread wait for them and call exit_app(0).
 */
#include "shell/stop_signals.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "base/panic.hpp"
#include "shell/lifecycle.hpp"

namespace plenwarth::shell {

// Shared by blocking and waiting: a signal left unblocked could kill the process by its default
// action.
sigset_t stop_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

void block_stop_signals() {
    const sigset_t s = stop_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void start_stop_signal_thread() {
    std::thread([] {
        guard_thread([] {
            const sigset_t s = stop_signals();
            int sig = 0;
            // Nonzero is an error number with no signal taken, so it waits again.
            while (sigwait(&s, &sig) != 0) {
            }
            spdlog::info("收到信号 {}，退出", sig);
            exit_app(0);
        });
    }).detach();
}

}  // namespace plenwarth::shell
