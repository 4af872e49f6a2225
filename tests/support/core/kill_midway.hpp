#pragma once
// Kills a pass midway: for the tests that a pass killed at any point loses
// nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace plenwarth::test {

// Runs `pass` in a forked child and kills it (SIGKILL) once `reached()`
// holds (waited for at most 2 s, a millisecond at a time) and then up to
// 3 ms more, drawn from `random`. Gives 1 when the child died of the signal,
// 0 when it ended first, -1 when it could not be forked or reaped.
template <class Pass, class Reached>
int kill_midway(Pass pass, Reached reached, std::mt19937& random) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        pass();
        ::_exit(0);
    }
    for (int waited = 0; waited < 2000 && !reached(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFSIGNALED(status) ? 1 : 0;
}

}  // namespace plenwarth::test
