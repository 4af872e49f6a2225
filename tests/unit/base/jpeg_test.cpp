#include "base/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace plenwarth {
namespace {

// A w x h picture: red rising to the right, green rising downwards, blue 90.
std::string gradient(std::uint32_t w, std::uint32_t h) {
    std::string rgb(std::size_t(w) * h * 3, '\0');
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &rgb[(std::size_t(y) * w + x) * 3];
            p[0] = static_cast<char>(x * 255 / (w - 1));
            p[1] = static_cast<char>(y * 255 / (h - 1));
            p[2] = static_cast<char>(90);
        }
    return rgb;
}

// The same JPEG with the frame header claiming another size.
std::string with_claimed_size(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    const auto sof = jpeg.find("\xff\xc0");
    EXPECT_NE(sof, std::string::npos);
    jpeg[sof + 5] = static_cast<char>(h >> 8);
    jpeg[sof + 6] = static_cast<char>(h & 0xff);
    jpeg[sof + 7] = static_cast<char>(w >> 8);
    jpeg[sof + 8] = static_cast<char>(w & 0xff);
    return jpeg;
}

TEST(Jpeg, EncodedPicturesDecodeToTheirSizeAndColours) {
    const auto rgb = gradient(64, 48);
    auto jpeg = encode_jpeg_rgb(rgb, 64, 48, 95);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
    EXPECT_EQ(read_jpeg_size(*jpeg).value_or(JpegSize{}), (JpegSize{64, 48}));
    auto back = decode_jpeg_rgb(*jpeg);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, 64u);
    ASSERT_EQ(back->height, 48u);
    ASSERT_EQ(back->rgb.size(), rgb.size());
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        worst =
            std::max(worst, std::abs(int(std::uint8_t(rgb[i])) - int(std::uint8_t(back->rgb[i]))));
    EXPECT_LE(worst, 24);  // lossy, but the same picture
}

TEST(Jpeg, RefusesWhatIsNotAWholeSoundPicture) {
    auto jpeg = encode_jpeg_rgb(gradient(64, 48), 64, 48);
    ASSERT_TRUE(jpeg);
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
    struct Case {
        const char* why;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"PNG bytes", png},
        {"text", "not a picture"},
        // libjpeg would fill the missing rows with grey and only warn.
        {"truncated after the header", jpeg->substr(0, jpeg->size() / 2)},
        {"end marker missing", jpeg->substr(0, jpeg->size() - 2)},
    };
    for (const auto& c : cases) {
        auto out = decode_jpeg_rgb(c.bytes);
        ASSERT_FALSE(out) << c.why;
        EXPECT_TRUE(out.error().starts_with("JPEG 解码失败：")) << c.why << ": " << out.error();
    }
}

TEST(Jpeg, APictureOverTheLimitIsRefusedFromItsHeader) {
    auto small = encode_jpeg_rgb(gradient(16, 16), 16, 16);
    ASSERT_TRUE(small);
    // 65000 x 65000 x 3 bytes is about 12 GiB: the sanitizer's allocator
    // would abort the test on such a request, so passing shows none was made.
    const auto huge = with_claimed_size(*small, 65000, 65000);
    const std::string refused = "JPEG 解码失败：picture of 65000x65000 exceeds the 512 MiB limit";
    auto size = read_jpeg_size(huge);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), refused);
    auto picture = decode_jpeg_rgb(huge);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), refused);
    // 13000 x 13000 x 3 is 483 MiB: within the limit, so the header passes.
    EXPECT_EQ(read_jpeg_size(with_claimed_size(*small, 13000, 13000)).value_or(JpegSize{}),
              (JpegSize{13000, 13000}));
}

// A buffer decoded into again keeps its memory while it fits the picture
// within half its size again, and gives up a much larger one (a frame that
// served a bigger camera) for one of the picture's size.
TEST(Jpeg, DecodingIntoABufferKeepsItOnlyWhileItFitsThePicture) {
    const auto jpeg = encode_jpeg_rgb(gradient(64, 48), 64, 48);
    ASSERT_TRUE(jpeg);
    const std::size_t bytes = 64 * 48 * 3;
    struct Case {
        const char* why;
        std::size_t reserved;
        bool kept;
    };
    for (const auto& c : std::vector<Case>{
             {"the picture's own size", bytes, true},
             {"half as much again", bytes + bytes / 2, true},
             {"twice the picture", bytes * 2, false},
             {"a 1080p frame's buffer", std::size_t{1920} * 1080 * 3, false},
         }) {
        SCOPED_TRACE(c.why);
        std::string rgb;
        rgb.reserve(c.reserved);
        const auto* before = rgb.data();
        ASSERT_TRUE(decode_jpeg_rgb_into(*jpeg, rgb));
        EXPECT_EQ(rgb, decode_jpeg_rgb(*jpeg)->rgb);
        if (c.kept) {
            EXPECT_EQ(rgb.data(), before);
            EXPECT_EQ(rgb.capacity(), c.reserved);
        } else {
            EXPECT_LE(rgb.capacity(), bytes + bytes / 2);
        }
    }
}

TEST(Jpeg, TheEncoderRefusesABufferOfAnotherSize) {
    EXPECT_FALSE(encode_jpeg_rgb(std::string(10, '\0'), 2, 2));
    EXPECT_FALSE(encode_jpeg_rgb("", 0, 0));
    EXPECT_TRUE(encode_jpeg_rgb(std::string(12, '\0'), 2, 2));
}

}  // namespace
}  // namespace plenwarth
