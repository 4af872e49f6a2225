#pragma once
// Reading a text file line by line through a fixed buffer, so that memory
// stays bounded by the longest line whatever the file's size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {

// One line of a scan: its text without the LF (a CR before the LF dropped
// too), the file offset of its first byte and its length in the file up to,
// not including, the LF (the CR counted).
struct ScannedLine {
    std::string_view text;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Reads the open file `fd` from `from` to `end` (or its end, when sooner) with
// pread, so the descriptor's position is left alone, and calls `fn` with each
// line until it returns false. A last line without LF counts. Gives the
// system's text on a read error.
Status scan_fd_lines(int fd, std::uint64_t from, std::uint64_t end,
                     const std::function<bool(const ScannedLine&)>& fn);

inline constexpr std::uint64_t kToFileEnd = std::numeric_limits<std::uint64_t>::max();

}  // namespace plenwarth
