// The rate limit on lines that outside clients can cause (LogRate,
// logging/logging.hpp).
#include <spdlog/spdlog.h>

#include "logging/logging.hpp"

namespace plenwarth {

// Limits lines of one kind to a burst per window, with the counters guarded by a mutex and the
// drops reported once a later window opens.
LogRate::LogRate(std::string kind, std::size_t burst, std::chrono::milliseconds window)
    : kind_(std::move(kind)), burst_(burst), window_(window) {}

bool LogRate::admit() {
    std::size_t summary = 0;
    std::chrono::steady_clock::duration span{};
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (written_ == 0 && dropped_ == 0) window_start_ = now;
        if (now - window_start_ >= window_) {
            // With burst 2 and a 10 s window, calls at 0, 1, 2 and 3 s drop two; a call at 12 s
            // reports 2 over 12 s.
            summary = dropped_;
            span = now - window_start_;
            window_start_ = now;
            written_ = 0;
            dropped_ = 0;
        }
        if (written_ >= burst_) {
            ++dropped_;
            return false;
        }
        ++written_;
    }
    // Logged after the lock is released, so slow output does not hold up other callers.
    if (summary > 0)
        spdlog::warn("日志限流：过去 {} 秒内另有 {} 条同类日志未写出（{}）",
                     std::chrono::duration_cast<std::chrono::seconds>(span).count(), summary,
                     kind_);
    return true;
}

}  // namespace plenwarth
