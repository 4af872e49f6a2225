#pragma once
// Helpers of the cloud-side loop tests: a log capture, a bounded wait for a
// condition, and a clock driver that moves a manual clock in steps.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "support/core/log_capture.hpp"

namespace plenwarth::test {

// Polls `pred` every `step` until it holds or `limit` of real time passed.
// A costly `pred` (a connection, a program's answer) takes a longer step.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds{10},
                       std::chrono::milliseconds step = std::chrono::milliseconds{1}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

// Waits (bounded in real time) until `clock` holds exactly `n` pending waits:
// the loops under test have reached their pauses, and none runs until the
// clock moves or something wakes it.
inline bool parked(const ManualClock& clock, std::size_t n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds{20}) {
    return eventually([&] { return clock.pending_waits() == n; }, limit);
}

// Moves `clock` by `step` at a time, giving the loops up to `grace` of real
// time after each step, until `pred` holds (at most `max_steps` steps). For
// loops whose pause may begin a little after the test saw them reach it. A
// long grace keeps the clock still while slow work (a connection) runs.
inline bool advance_until(ManualClock& clock, std::chrono::nanoseconds step,
                          const std::function<bool()>& pred, int max_steps = 600,
                          std::chrono::milliseconds grace = std::chrono::milliseconds{20}) {
    for (int i = 0; i < max_steps; ++i) {
        if (pred()) return true;
        clock.advance(step);
        if (eventually(pred, grace)) return true;
    }
    return pred();
}

// Moves a manual clock forward by `step` every `every` of real time, for at
// most `limit` of real time, until destroyed.
class ClockDriver {
public:
    ClockDriver(std::shared_ptr<ManualClock> clock, std::chrono::nanoseconds step,
                std::chrono::microseconds every,
                std::chrono::seconds limit = std::chrono::seconds{60})
        : thread_([clock, step, every, limit](std::stop_token stop) {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
                  clock->advance(step);
                  std::this_thread::sleep_for(every);
              }
          }) {}

private:
    std::jthread thread_;
};

}  // namespace plenwarth::test
