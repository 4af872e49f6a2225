#pragma once
// Captures what the code under test logs for the scope's duration: lines as
// "<level> <text>".
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::test {

// Captures what is logged for its lifetime as "<level> <message>" lines
// (debug and above unless told otherwise).
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          bell_(std::make_shared<Bell>()),
          forward_(std::make_shared<Forward>(sink_, bell_)),
          old_(spdlog::default_logger()) {
        sink_->set_pattern("%l %v");
        logger_ = std::make_shared<spdlog::logger>("capture", forward_);
        logger_->set_level(level);
        spdlog::set_default_logger(logger_);
    }
    // spdlog::info() and the like log through the default logger's raw
    // pointer, so a thread of the code under test that is logging while the
    // capture ends would write through a freed logger. The capture's logger
    // (a few hundred bytes, its sink cut off from the capture) is kept until
    // the process ends instead: such a late line goes nowhere.
    ~LogCapture() {
        spdlog::set_default_logger(old_);
        forward_->cut();
        static std::mutex retired_mutex;
        static std::vector<std::shared_ptr<spdlog::logger>> retired;
        std::lock_guard lock(retired_mutex);
        retired.push_back(std::move(logger_));
    }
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
    // Waits until a line containing `part` is logged (from any thread), at
    // most `limit`. True when there is one.
    bool wait_for(std::string_view part, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t seen = bell_->rung();
            if (count(part) > 0) return true;
            if (!bell_->wait_past(seen, deadline)) return count(part) > 0;
        }
    }

private:
    // Counts the lines logged and wakes wait_for().
    class Bell final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::size_t rung() {
            std::lock_guard lock(m_);
            return n_;
        }
        bool wait_past(std::size_t seen, std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(m_);
            return cv_.wait_until(lock, deadline, [&] { return n_ != seen; });
        }

    protected:
        void sink_it_(const spdlog::details::log_msg&) override {
            {
                std::lock_guard lock(m_);
                ++n_;
            }
            cv_.notify_all();
        }
        void flush_() override {}

    private:
        std::mutex m_;
        std::condition_variable cv_;
        std::size_t n_ = 0;
    };

    // The capture logger's one sink: passes each line to the capture's ring
    // and bell until cut().
    class Forward final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        Forward(std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring, std::shared_ptr<Bell> bell)
            : ring_(std::move(ring)), bell_(std::move(bell)) {}
        void cut() {
            std::lock_guard lock(mutex_);
            ring_.reset();
            bell_.reset();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (ring_) ring_->log(msg);
            if (bell_) bell_->log(msg);
        }
        void flush_() override {}

    private:
        std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
        std::shared_ptr<Bell> bell_;
    };

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<Bell> bell_;
    std::shared_ptr<Forward> forward_;
    std::shared_ptr<spdlog::logger> old_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace plenwarth::test
