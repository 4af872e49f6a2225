#pragma once
// JPEG pictures: one reader and one writer for the whole station (the
// check-plan snapshots, the heuristic inference engine, tests that make
// frames). libjpeg-turbo's TurboJPEG does the work; its header stays inside
// jpeg.cpp.
//
// Decoding is strict and bounded:
// - the header is read first, and a picture whose decoded RGB buffer would be
//   larger than kJpegMaxDecodedBytes is refused before anything is allocated;
// - a warning of the decoder (a truncated file, a corrupt scan that libjpeg
//   would paper over with grey) is an error, as is every fatal one;
// - progressive pictures with an absurd number of scans are refused.
// Errors read "JPEG 解码失败：{decoder's message}" (encoding: "JPEG 编码失败：{}").
//
// Every function is pure and thread-safe: each call uses its own decoder.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {

// The largest decoded picture (RGB, 3 bytes a pixel) the decoder accepts.
inline constexpr std::uint64_t kJpegMaxDecodedBytes = std::uint64_t{512} << 20;

struct JpegSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const JpegSize&) const = default;
};

// A decoded picture: `rgb` holds width * height * 3 bytes, R, G, B per pixel,
// row-major, no row padding; width and height are at least 1.
struct RgbPicture {
    std::string rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The picture's size from its header alone (the scans are not decoded).
Result<JpegSize> read_jpeg_size(std::string_view jpeg);

// The whole picture as 8-bit RGB, whatever its colour layout (grey or colour);
// refused as above.
Result<RgbPicture> decode_jpeg_rgb(std::string_view jpeg);

// The same into `rgb`, resized to width * height * 3. Its capacity is reused
// while it is at most 1.5 times that, so a picture decoded again and again
// into one buffer allocates nothing; a larger buffer is replaced by one of the
// picture's size, so a small picture never keeps a large one's memory. A
// picture the header refuses leaves `rgb` untouched; one that fails in its
// scans leaves it resized and partly written.
Result<JpegSize> decode_jpeg_rgb_into(std::string_view jpeg, std::string& rgb);

// A baseline JPEG of an RGB buffer (width * height * 3 bytes, both at least 1),
// 4:2:0 sampled, at `quality` (1 to 100, clamped).
Result<std::string> encode_jpeg_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                    int quality = 90);

}  // namespace plenwarth
