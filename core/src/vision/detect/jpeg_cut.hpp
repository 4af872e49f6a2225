#pragma once
// The JPEG helpers of the detection runtime: the cutter of the video tool's
// MJPEG byte stream (the frame pump's) and the key-frame encoder. Plain
// functions and one small value type.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/vision_detect.hpp"

namespace plenwarth {

// One read of the tool's output at most; the pending buffer's first room and cap.
inline constexpr std::size_t kPumpReadChunk = 32 * 1024;
inline constexpr std::size_t kPumpPendingStart = 256 * 1024;
inline constexpr std::size_t kPumpPendingCap = 4 * 1024 * 1024;

// Removes and returns the first complete image of `pending`: bytes in front
// of the first FF D8 are dropped, and the image ends with the first FF D9 at
// offset 2 or later. Without FF D8 the buffer is left as it is; without an
// end marker nothing is returned and the buffer starts at FF D8.
std::optional<std::string> extract_jpeg(std::string& pending);

// The pump's per-run byte buffer: each read's bytes are appended and every
// complete image cut out; once the buffer holds more than kPumpPendingCap
// bytes after cutting, it is emptied.
class JpegCutter {
public:
    JpegCutter() { pending_.reserve(kPumpPendingStart); }
    std::vector<std::string> push(std::string_view bytes);
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
};

// The frame as a JPEG at quality 75; nothing when the pixel bytes are fewer
// than width * height * 3 (or that product overflows), the frame is empty,
// or the encoder fails.
std::optional<std::string> encode_jpeg(const vision::FrameImage& frame);

}  // namespace plenwarth
