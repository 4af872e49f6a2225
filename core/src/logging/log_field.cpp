// The rate limit on lines that outside clients can cause, and the last guard
// against tokens in log lines.
#include <spdlog/spdlog.h>

#include "logging/log_text.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

// Caps how many lines of one kind are written per time window, and blanks long hexadecimal runs in
// text already built. Under the mutex, admit() grants the first burst_ calls of a window and
// counts the rest as dropped. The first call granted after the window has run out reports that
// count in one warning. mask_hex_runs shares no state with this and edits its string in place.
LogRate::LogRate(std::string kind, std::size_t burst, std::chrono::milliseconds window)
    : kind_(std::move(kind)), burst_(burst), window_(window) {}

bool LogRate::admit() {
    std::size_t summary = 0;
    std::chrono::steady_clock::duration span{};
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Both counts are zero only before the first call, so the window starts there and not at
        // construction.
        if (written_ == 0 && dropped_ == 0) window_start_ = now;
        if (now - window_start_ >= window_) {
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
    if (summary > 0)
        spdlog::warn("日志限流：过去 {} 秒内另有 {} 条同类日志未写出（{}）",
                     std::chrono::duration_cast<std::chrono::seconds>(span).count(), summary,
                     kind_);
    return true;
}

void mask_hex_runs(std::string& out, std::size_t from) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // write never passes read, so no unread character is overwritten. from must not exceed
    // out.size(), or the final resize would lengthen the string.
    std::size_t read = from, write = from;
    while (read < out.size()) {
        if (!hex(out[read])) {
            out[write++] = out[read++];
            continue;
        }
        std::size_t end = read;
        while (end < out.size() && hex(out[end])) ++end;
        if (end - read >= 32) {
            // "***" is never longer than the run it replaces.
            for (int k = 0; k < 3; ++k) out[write++] = '*';
        } else {
            for (std::size_t k = read; k < end; ++k) out[write++] = out[k];
        }
        read = end;
    }
    out.resize(write);
}

}  // namespace plenwarth
