// The frame pump's byte handling: cutting images out of the tool's stream,
// the pending buffer's cap, the fixed output arguments and the key-frame
// encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jpeg.hpp"
#include "vision/detect/frame_pump.hpp"
#include "vision/detect/jpeg_cut.hpp"

namespace plenwarth {
namespace {

const std::string SOI = "\xFF\xD8";
const std::string EOI = "\xFF\xD9";

TEST(ExtractJpeg, CutsTheFirstCompleteImage) {
    struct Case {
        const char* why;
        std::string buffer;
        std::optional<std::string> image;
        std::string left;
    };
    for (const auto& c : std::vector<Case>{
             {"stray bytes dropped, the next image's start kept",
              "ab" + SOI + "xy" + EOI + SOI + "zz", SOI + "xy" + EOI, SOI + "zz"},
             {"no start marker: untouched", "abc" + EOI + "d", std::nullopt, "abc" + EOI + "d"},
             {"start without end: front trimmed", "q" + SOI + "abc", std::nullopt, SOI + "abc"},
             {"four bytes are an image", SOI + EOI, SOI + EOI, ""},
             {"FF D8 D9 is no image", "\xFF\xD8\xD9", std::nullopt, "\xFF\xD8\xD9"},
             {"the first end marker ends it", SOI + "a" + EOI + "b" + EOI, SOI + "a" + EOI,
              "b" + EOI},
             {"one byte", "\xFF", std::nullopt, "\xFF"},
             {"empty", "", std::nullopt, ""},
         }) {
        SCOPED_TRACE(c.why);
        std::string buf = c.buffer;
        EXPECT_EQ(extract_jpeg(buf), c.image);
        EXPECT_EQ(buf, c.left);
    }
}

TEST(JpegCutter, CutsEveryImageOfAReadAndEmptiesGarbageAboveTheCap) {
    JpegCutter cutter;
    auto images = cutter.push("x" + SOI + "1" + EOI + SOI + "2" + EOI + SOI + "3");
    EXPECT_EQ(images, (std::vector<std::string>{SOI + "1" + EOI, SOI + "2" + EOI}));
    images = cutter.push("4" + EOI);
    EXPECT_EQ(images, (std::vector<std::string>{SOI + "34" + EOI}));
    EXPECT_TRUE(cutter.pending().empty());

    // A stream without markers stays until it passes 4 MiB, then goes at once.
    const std::string chunk(kPumpReadChunk, 'g');
    std::size_t pushed = 0;
    while (pushed + chunk.size() <= kPumpPendingCap) {
        EXPECT_TRUE(cutter.push(chunk).empty());
        pushed += chunk.size();
    }
    EXPECT_EQ(cutter.pending().size(), kPumpPendingCap);
    cutter.push("g");
    EXPECT_TRUE(cutter.pending().empty());

    // An image begun right before the cap is lost with it; later ones cut.
    cutter.push(SOI + std::string(kPumpPendingCap, 'h'));
    EXPECT_TRUE(cutter.pending().empty());
    EXPECT_EQ(cutter.push(SOI + "5" + EOI).size(), 1u);
}

TEST(PumpOutputArgs, AreFixed) {
    EXPECT_EQ(pump_output_args(),
              (std::vector<std::string>{"-an", "-vf", "fps=8", "-f", "image2pipe", "-vcodec",
                                        "mjpeg", "-q:v", "4", "pipe:1"}));
}

TEST(EncodeJpeg, NeedsTheWholePixelBuffer) {
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {2, 2, 11, false},
             {2, 2, 12, true},
             {2, 2, 13, true},  // extra bytes are ignored
             {2, 2, 0, false},
             {0, 2, 12, false},
             {0xFFFFFFFF, 0xFFFFFFFF, 12, false},
         }) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bytes);
        vision::FrameImage f;
        f.width = c.w;
        f.height = c.h;
        f.rgb.assign(c.bytes, '\x80');
        const auto jpeg = encode_jpeg(f);
        ASSERT_EQ(jpeg.has_value(), c.ok);
        if (!jpeg) continue;
        const auto size = read_jpeg_size(*jpeg);
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (JpegSize{c.w, c.h}));
    }
}

}  // namespace
}  // namespace plenwarth
