#pragma once
// Small time conversions every area shares: whole seconds of a duration and
// a file's modification time.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace plenwarth {

// Whole seconds of a duration, truncated toward zero (the loops compare ages
// and run times in whole seconds).
inline std::int64_t whole_secs(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A file's modification time from its stat record, to the nanosecond.
inline UtcTime mtime_of(const struct stat& st) {
    return UtcTime{std::chrono::seconds{st.st_mtim.tv_sec} +
                   std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

}  // namespace plenwarth
