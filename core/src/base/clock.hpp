#pragma once
// Injectable clock: every period, time-out and time stamp in the station reads
// time through a Clock, so tests can move time without sleeping.
#include <chrono>
#include <memory>
#include <mutex>

namespace plenwarth {

// Wall-clock instant in UTC, nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Monotonic instant, for validity periods, locks and time-outs.
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Current UTC time.
    virtual UtcTime now() const = 0;
    // Current monotonic time.
    virtual MonoTime mono() const = 0;
};

// The real clocks. Thread-safe; lives for the whole process.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = UtcTime{std::chrono::seconds{1'700'000'000}});
    UtcTime now() const override;
    MonoTime mono() const override;
    // Moves both the wall and the monotonic clock forward.
    void advance(std::chrono::nanoseconds by);
    // Sets the wall clock only (the monotonic clock never goes back).
    void set_now(UtcTime t);

private:
    mutable std::mutex mutex_;
    UtcTime wall_;   // guarded by mutex_
    MonoTime mono_;  // guarded by mutex_
};

}  // namespace plenwarth
