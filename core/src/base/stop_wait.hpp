#pragma once
// Stop-aware waits on the injected Clock.
//
// Every loop of the station that pauses (the cloud thread's loops, the
// recorder and its supervisor, the realtime channels) waits through these, so
// a stop request ends the pause at once and tests drive the pauses with a
// manual or scaled clock. A wait sleeps to its deadline: the clock's timer and
// the stop request wake it through callbacks, so an idle wait costs no
// wake-ups, and a manual clock counts it among its pending waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"
#include "base/notify.hpp"

namespace plenwarth {

enum class WaitEnd { Timer, Wake, Stopped };

// Waits until `d` has passed on `clock`, `wake` (when given) is notified, or
// `stop` is requested. When the timer and the wake are both ready, which one
// wins is chosen at random. A wake is taken only when it ends the wait.
WaitEnd wait_timer_or_wake(const Clock& clock, std::chrono::nanoseconds d, Notify* wake,
                           std::stop_token stop);

// Sleeps `d` on `clock`; false when stopped first.
bool sleep_for(const Clock& clock, std::chrono::nanoseconds d, std::stop_token stop);

// Blocks on `cv` (`lock` held on entry and on return) until `ready()` holds,
// `clock` reaches `deadline`, or `stop` is requested; returns ready(). Whoever
// makes `ready()` true does so under `lock`'s mutex and then notifies `cv`.
// The clock's callback and the stop callback take that mutex too: the caller
// must not hold another lock they need.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Clock& clock,
                MonoTime deadline, const std::stop_token& stop, const std::function<bool()>& ready);

// Runs `run` on the calling thread for at most `bound` on `clock`: when the
// bound passes, or `stop` is requested, the run is asked to stop through its
// token (it stops at its own next wait) and is waited for, so work under way
// is never cut off. True when the run ended before the bound passed.
bool run_bounded(const Clock& clock, std::chrono::nanoseconds bound,
                 const std::function<void(std::stop_token)>& run, std::stop_token stop);

// How long one slice of a wait on `clock` blocks in real time before it looks
// at the clock again, for waits that cannot be woken by a callback (a
// descriptor's poll): the system clock moves in real time, so its slices are
// long; other clocks move on their own.
std::chrono::nanoseconds wait_slice(const Clock& clock, std::chrono::nanoseconds left);

}  // namespace plenwarth
