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

namespace plenwarth::test {

// Captures what is logged for the test's duration ("<level> <message>").
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          old_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(old_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            if (l.ends_with('\n')) l.pop_back();
        return lines;
    }
    // The lines that contain `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t count(std::string_view part) const { return matching(part).size(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> old_;
};

// Polls `pred` until it holds or `limit` of real time passed.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return pred();
}

// Moves `clock` by `step` at a time, giving the loops a moment after each
// step, until `pred` holds (at most `max_steps` steps). For loops whose pause
// may begin a little after the test saw them reach it.
inline bool advance_until(ManualClock& clock, std::chrono::nanoseconds step,
                          const std::function<bool()>& pred, int max_steps = 600) {
    for (int i = 0; i < max_steps; ++i) {
        if (pred()) return true;
        clock.advance(step);
        for (int k = 0; k < 20 && !pred(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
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
