#pragma once
// Segment files for tests: named as the recorder names them, with set
// contents, sizes and times.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth::test {

// "seg-%Y%m%dT%H%M%S.mp4" of the local time of `start` (whole seconds), the
// recorder's name for a segment starting then.
std::string segment_file_name(UtcTime start);

// Sets a file's access and modification times to `at` (a failed test
// expectation when it cannot).
void set_file_time(const std::filesystem::path& file, UtcTime at);

// Writes `folder`/`segment_file_name(start)` holding `bytes` (replacing the
// file), last written at `modified`, and returns its path. Creates the folder
// when missing.
std::filesystem::path write_segment_file(const std::filesystem::path& folder, UtcTime start,
                                         std::string_view bytes, UtcTime modified);

// The same with `size` bytes of filler.
inline std::filesystem::path write_segment(const std::filesystem::path& folder, UtcTime start,
                                           std::size_t size, UtcTime modified) {
    return write_segment_file(folder, start, std::string(size, 'v'), modified);
}

// The bytes of an MP4 the video tool records from its 320x180 test pattern
// for `seconds` (H.264), made through a scratch file in `scratch_dir`; empty
// (with a failed test expectation) when the tool fails.
std::string test_pattern_mp4(const std::filesystem::path& scratch_dir, int seconds = 2);

}  // namespace plenwarth::test
