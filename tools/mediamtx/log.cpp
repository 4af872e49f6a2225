/*
 * Builds a complete line stamped with local time, then writes and flushes it to standard output
 * under one lock, so lines logged from several threads do not mix.
 */
#include "log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace mtx {

void log_line(std::string_view level, std::string_view text) {
    static std::mutex mu;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line =
        std::string(stamp) + " " + std::string(level) + " " + std::string(text) + "\n";
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace mtx
