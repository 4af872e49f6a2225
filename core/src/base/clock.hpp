#pragma once
// Injectable clock: every period, time-out and time stamp in the station reads
// time through a Clock, so tests can move time without sleeping.
//
// Waits go through the clock too: `at` runs a callback when the clock's
// monotonic time reaches a deadline, and `sleep_for` blocks for a span of the
// clock's time. Three clocks: the system clock, a scaled clock that runs N
// times faster than real time (benchmarks of long idle periods), and a manual
// clock that moves only when told. Transport time-outs (curl, sockets) stay
// in real time; only the station's own pauses follow the clock.
// Awaitable waits for Asio coroutines are in base/async_wait.hpp.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace plenwarth {

// Wall-clock instant in UTC, nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Monotonic instant, for validity periods, locks and time-outs.
using MonoTime = std::chrono::steady_clock::time_point;

// A scheduled callback; destroying it cancels the callback (when it has not
// started yet; one that runs right then finishes first).
class ClockWait {
public:
    virtual ~ClockWait() = default;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Current UTC time.
    virtual UtcTime now() const = 0;
    // Current monotonic time.
    virtual MonoTime mono() const = 0;

    // Runs `fn` once, on a thread of the clock's own, when mono() reaches
    // `deadline` (soon when it already has). `fn` must be quick and must not
    // destroy its own handle. The default maps the deadline to real time
    // through real_delay().
    virtual std::unique_ptr<ClockWait> at(MonoTime deadline, std::function<void()> fn) const;

    // Blocks the calling thread for `span` of this clock's time.
    void sleep_for(std::chrono::nanoseconds span) const;

protected:
    // The real time that `span` of this clock's time takes.
    virtual std::chrono::nanoseconds real_delay(std::chrono::nanoseconds span) const {
        return span;
    }
};

// The real clocks. Thread-safe; lives for the whole process.
std::shared_ptr<Clock> system_clock();

// A clock running `factor` times faster than the system clock (factor >= 1),
// from the system's wall time at its creation. Thread-safe.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor);
    UtcTime now() const override;
    MonoTime mono() const override;
    double factor() const { return factor_; }

protected:
    std::chrono::nanoseconds real_delay(std::chrono::nanoseconds span) const override;

private:
    double factor_;
    UtcTime wall_start_;
    MonoTime mono_start_;
    std::chrono::steady_clock::time_point real_start_;
};

// A clock that moves only when told. Thread-safe. Callbacks due after an
// advance run on the advancing thread, before advance() returns.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = UtcTime{std::chrono::seconds{1'700'000'000}});
    ~ManualClock() override;
    UtcTime now() const override;
    MonoTime mono() const override;
    std::unique_ptr<ClockWait> at(MonoTime deadline, std::function<void()> fn) const override;
    // Moves both the wall and the monotonic clock forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock only (the monotonic clock never goes back).
    void set_now(UtcTime t);
    // How many callbacks are scheduled and not yet run (a test waits for a
    // loop to reach its pause before advancing).
    std::size_t pending_waits() const;
    // The earliest deadline among them, if any (a test tells which of a
    // loop's waits it is in).
    std::optional<MonoTime> next_deadline() const;

private:
    struct Waits;
    mutable std::mutex mutex_;
    UtcTime wall_;   // guarded by mutex_
    MonoTime mono_;  // guarded by mutex_
    std::shared_ptr<Waits> waits_;
};

}  // namespace plenwarth
