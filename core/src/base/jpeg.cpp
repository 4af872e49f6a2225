/*
 * Converts between JPEG bytes and packed RGB through TurboJPEG, with a fresh handle for each call.
 * Both reading paths go through header_of, whose size check has to pass before
 * decode_jpeg_rgb_into sizes the caller's buffer and decodes the scans. decode_jpeg_rgb is that
 * same path with a buffer of its own. Encoding checks the buffer against the dimensions first,
 * since TurboJPEG gets only a bare pointer and would read past a short one.
 */
#include "base/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace plenwarth {

namespace {

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// A null handle is allowed: when tjInit* fails there is no handle to ask, and TurboJPEG then gives
// its last general error.
std::string tj_message(void* handle) {
    const char* text = tjGetErrorStr2(handle);
    return text ? text : "unknown error";
}

std::unexpected<std::string> decode_failure(std::string cause) {
    return fail("JPEG 解码失败：" + std::move(cause));
}

// Reads the header with `handle`; refuses sizes over the decode limit.
Result<JpegSize> header_of(void* handle, std::string_view jpeg) {
    if (jpeg.empty()) return decode_failure("empty input");
    if (jpeg.size() > std::numeric_limits<unsigned long>::max())
        return decode_failure("input too large");
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsamp,
                            &colorspace) != 0)
        return decode_failure(tj_message(handle));
    if (width <= 0 || height <= 0) return decode_failure("empty picture");
    // Widened to 64 bits before multiplying, as two large int sides would overflow. 13377x13377
    // needs 536832387 bytes and passes the limit of 536870912; 13378x13378 needs 536912652 and is
    // refused.
    const auto bytes = std::uint64_t(width) * std::uint64_t(height) * 3;
    if (bytes > kJpegMaxDecodedBytes)
        return decode_failure("picture of " + std::to_string(width) + "x" + std::to_string(height) +
                              " exceeds the 512 MiB limit");
    return JpegSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

Result<JpegSize> read_jpeg_size(std::string_view jpeg) {
    TjHandle handle(tjInitDecompress());
    if (!handle) return decode_failure(tj_message(nullptr));
    return header_of(handle.get(), jpeg);
}

Result<JpegSize> decode_jpeg_rgb_into(std::string_view jpeg, std::string& rgb) {
    TjHandle handle(tjInitDecompress());
    if (!handle) return decode_failure(tj_message(nullptr));
    auto size = header_of(handle.get(), jpeg);
    if (!size) return std::unexpected(size.error());
    // Cannot overflow, because header_of has capped the product. For 640x480 this is 921600 bytes,
    // so a capacity up to 1382400 is kept below and a larger one released.
    const std::size_t bytes = std::size_t(size->width) * size->height * 3;
    // A buffer well above the picture (one that held a larger camera's
    // frame) is let go for one of the picture's own size.
    if (rgb.capacity() > bytes + bytes / 2) std::string().swap(rgb);
    rgb.resize(bytes);
    // Warnings stop the decode (and fail it); progressive pictures are
    // limited in their number of scans.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    // Pitch 0 means rows of exactly width * 3 bytes, which matches the size given to rgb.
    if (tjDecompress2(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned long>(jpeg.size()),
                      reinterpret_cast<unsigned char*>(rgb.data()), int(size->width), 0,
                      int(size->height), TJPF_RGB, flags) != 0)
        return decode_failure(tj_message(handle.get()));
    return *size;
}

Result<RgbPicture> decode_jpeg_rgb(std::string_view jpeg) {
    RgbPicture out;
    auto size = decode_jpeg_rgb_into(jpeg, out.rgb);
    if (!size) return std::unexpected(size.error());
    out.width = size->width;
    out.height = size->height;
    return out;
}

Result<std::string> encode_jpeg_rgb(std::string_view rgb, std::uint32_t width, std::uint32_t height,
                                    int quality) {
    // TurboJPEG takes the sides as int; this bound keeps the casts below from turning negative.
    constexpr auto kMaxSide = std::uint32_t{std::numeric_limits<int>::max()};
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        rgb.size() != std::uint64_t(width) * height * 3)
        return fail("JPEG 编码失败：RGB buffer does not match " + std::to_string(width) + "x" +
                    std::to_string(height));
    TjHandle handle(tjInitCompress());
    if (!handle) return fail("JPEG 编码失败：" + tj_message(nullptr));
    // Starting from null makes TurboJPEG allocate the output itself, so it must be released with
    // tjFree.
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    const int rc =
        tjCompress2(handle.get(), reinterpret_cast<const unsigned char*>(rgb.data()), int(width), 0,
                    int(height), TJPF_RGB, &buf, &len, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    // Takes ownership before rc is checked, so a buffer left by a failed compression is freed too.
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buf, &tjFree);
    if (rc != 0) return fail("JPEG 编码失败：" + tj_message(handle.get()));
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace plenwarth
