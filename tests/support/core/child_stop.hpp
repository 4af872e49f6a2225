#pragma once
// Ending a child of the test with a bound: a signal to its process group, a
// short wait for it to go, then SIGKILL and its reaping. A child that takes
// the signal and goes on (socat catches a SIGTERM that comes while it is
// still starting, and never acts on it) costs the grace, never the test.
#include <chrono>
#include <csignal>

#include "base/process.hpp"

namespace plenwarth::test {

struct ChildEnd {
    ExitStatus status;
    bool killed = false;  // it outlived the grace and was killed
};

// Sends `sig` to the group of `child` and waits up to `grace` for the child
// to end; when it still runs then, SIGKILL to the group, and it is reaped.
// A child that has already ended gives its status and gets no signal.
inline ChildEnd stop_child(Child& child, int sig = SIGTERM,
                           std::chrono::milliseconds grace = std::chrono::seconds{2}) {
    if (auto gone = child.try_wait()) return {*gone, false};
    child.signal_group(sig);
    if (auto ended = child.wait_for(grace)) return {*ended, false};
    return {child.kill_and_wait(), true};
}

}  // namespace plenwarth::test
