#pragma once
// Stop-aware waits on the injected Clock.
//
// Every loop of the station that pauses (the cloud thread's loops, the
// recorder and its supervisor) waits through these, so a stop request ends the
// pause at once and tests drive the pauses with a manual or scaled clock.
#include <chrono>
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

// How long one slice of a wait on `clock` blocks in real time before it looks
// at the clock and the stop request again: the system clock moves in real
// time, so its slices are long; other clocks move on their own.
std::chrono::nanoseconds wait_slice(const Clock& clock, std::chrono::nanoseconds left);

}  // namespace plenwarth
