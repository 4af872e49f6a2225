// The frame pump's byte handling: cutting images out of the tool's stream,
// the pending buffer's cap, the fixed output arguments and the key-frame
// encoder; the slot's frame buffer, written only while nobody holds it.
#include "vision/detect/frame_pump.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/jpeg.hpp"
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

// A 64x48 picture: one grey level, or noise from `seed`.
std::string picture(int grey, unsigned seed = 0) {
    std::string rgb(64 * 48 * 3, char(grey));
    if (seed) {
        std::mt19937 gen(seed);
        for (auto& b : rgb) b = char(gen() & 0xFF);
    }
    return *encode_jpeg_rgb(rgb, 64, 48);
}

std::string pixels_of(const std::string& jpeg) { return decode_jpeg_rgb(jpeg)->rgb; }

// The pump decodes into the slot's own frame only while nobody holds it: a
// frame a detector still looks at keeps its pixels through later stores, and
// a scan that fails half-way leaves the newest frame as it was.
TEST(FrameSlot, AHeldFrameIsNeverWrittenAndALoneOneIsReused) {
    ManualClock clock;
    FrameSlot slot;
    const auto a = picture(0x20), b = picture(0xC0), c = picture(0x80), noise = picture(0, 7);
    // Noise cut in its scans: the header reads, the decode fails part-way.
    const auto cut = noise.substr(0, noise.size() * 2 / 3);
    ASSERT_TRUE(read_jpeg_size(cut));
    ASSERT_FALSE(decode_jpeg_rgb(cut));

    ASSERT_TRUE(slot.store(a, {}, clock));
    auto held = slot.copy();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->frame->rgb, pixels_of(a));
    EXPECT_EQ(*held->jpeg, a);

    // Stored while `held` looks at A: A is left alone.
    clock.advance(std::chrono::milliseconds{125});
    ASSERT_TRUE(slot.store(b, {}, clock));
    EXPECT_EQ(held->frame->rgb, pixels_of(a));
    auto newest = slot.copy();
    EXPECT_EQ(newest->frame->rgb, pixels_of(b));
    EXPECT_EQ(newest->stored_at, clock.mono());
    EXPECT_NE(newest->frame.get(), held->frame.get());

    // A frame of a failed store is never handed out either: the held B
    // keeps its pixels, and B stays the newest.
    ASSERT_FALSE(slot.store(cut, {}, clock));
    EXPECT_EQ(newest->frame->rgb, pixels_of(b));
    EXPECT_EQ(slot.copy()->frame.get(), newest->frame.get());

    // Nobody holds B any more: C is decoded into B's own buffer, and a scan
    // that fails over it leaves C's pixels.
    const auto* own = newest->frame.get();
    const auto* own_pixels = newest->frame->rgb.data();
    held.reset();
    newest.reset();
    clock.advance(std::chrono::milliseconds{125});
    ASSERT_TRUE(slot.store(c, {}, clock));
    ASSERT_FALSE(slot.store(cut, {}, clock));
    const auto last = slot.copy();
    EXPECT_EQ(last->frame.get(), own);
    EXPECT_EQ(last->frame->rgb.data(), own_pixels);
    EXPECT_EQ(last->frame->rgb, pixels_of(c));
    EXPECT_EQ(*last->jpeg, c);
    EXPECT_EQ(last->stored_at, clock.mono());
    EXPECT_EQ(slot.frames(), 3u);
}

// Cameras of different sizes share the spare frames: a small camera's frame
// never keeps the memory of a large camera's picture that was decoded into it
// before.
TEST(FrameSlot, ASmallCamerasFrameHoldsNoLargeCamerasBuffer) {
    ManualClock clock;
    FrameSlot large, small;
    const std::uint32_t lw = 1280, lh = 720, sw = 320, sh = 180;
    const auto big = *encode_jpeg_rgb(std::string(std::size_t{lw} * lh * 3, '\x40'), lw, lh);
    const auto little = *encode_jpeg_rgb(std::string(std::size_t{sw} * sh * 3, '\x90'), sw, sh);
    // The large camera's first frame is held while its second is decoded
    // beside it; let go, it becomes a spare of the shared pool.
    ASSERT_TRUE(large.store(big, {}, clock));
    auto held = large.copy();
    ASSERT_TRUE(large.store(big, {}, clock));
    held.reset();

    ASSERT_TRUE(small.store(little, {}, clock));
    const auto frame = small.copy();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame->width, sw);
    const std::size_t bytes = std::size_t{sw} * sh * 3;
    EXPECT_EQ(frame->frame->rgb.size(), bytes);
    EXPECT_LE(frame->frame->rgb.capacity(), bytes + bytes / 2);
}

}  // namespace
}  // namespace plenwarth
