/*
 * Cuts complete JPEG images out of a byte stream by their markers, and encodes raw RGB frames.
 * `push` cuts until no whole image is left and keeps the rest for the next read.
 */
#include "vision/detect/jpeg_cut.hpp"

#include <cstdint>
#include <limits>

#include "base/jpeg.hpp"

namespace plenwarth {

std::optional<std::string> extract_jpeg(std::string& pending) {
    if (pending.size() < 2) return std::nullopt;
    const auto start = pending.find("\xFF\xD8");
    // The bytes stay because a final FF may be half of a marker whose D8 comes with the next read.
    if (start == std::string::npos) return std::nullopt;
    pending.erase(0, start);
    // For 00 FF D8 11 FF D9 22, `end` is 3, five bytes are returned and 22 stays.
    const auto end = pending.find("\xFF\xD9", 2);
    if (end == std::string::npos) return std::nullopt;
    std::string image = pending.substr(0, end + 2);
    pending.erase(0, end + 2);
    return image;
}

std::vector<std::string> JpegCutter::push(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> images;
    while (auto image = extract_jpeg(pending_)) images.push_back(std::move(*image));
    if (pending_.size() > kPumpPendingCap) pending_.clear();
    return images;
}

std::optional<std::string> encode_jpeg(const vision::FrameImage& frame) {
    const std::uint64_t w = frame.width;
    const std::uint64_t h = frame.height;
    if (w == 0 || h == 0) return std::nullopt;
    // Divides so that the test itself cannot overflow; `h` is nonzero here.
    if (w > std::numeric_limits<std::uint64_t>::max() / h / 3) return std::nullopt;
    const std::uint64_t need = w * h * 3;
    if (frame.rgb.size() < need) return std::nullopt;
    auto jpeg =
        encode_jpeg_rgb(std::string_view(frame.rgb.data(), need), frame.width, frame.height, 75);
    if (!jpeg) return std::nullopt;
    return std::move(*jpeg);
}

}  // namespace plenwarth
