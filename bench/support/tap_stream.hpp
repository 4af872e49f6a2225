#pragma once
// An MPEG-TS as a camera's live tap sends it: ffmpeg's 1280x720 test pattern
// at 30 frames a second through the recorder's own tap output arguments,
// with only the tap's listening address replaced by a file.
#include <expected>
#include <filesystem>
#include <string>

namespace plenwarth::bench {

// Writes `seconds` of the stream to `file`; the error says what failed.
std::expected<void, std::string> make_tap_stream(const std::filesystem::path& file, int seconds);

}  // namespace plenwarth::bench
