// Frames (decode_jpeg, luma) and the detector framework's table and params.
#include "detect/vision_detect.hpp"

#include <gtest/gtest.h>

#include "base/jpeg.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

using nlohmann::json;

// The blue row tells integer weights from decimal ones: 0.114 * 255 = 29.07 would cut to 29, while
// 255 * 29 / 256 = 28.9 cuts to the 28 expected here.
TEST(FrameLuma, IntegerWeightsOfEachWholeTriple) {
    struct Row {
        unsigned char r, g, b, y;
    };
    const Row rows[] = {{255, 255, 255, 255},
                        {255, 0, 0, 76},
                        {0, 255, 0, 149},
                        {0, 0, 255, 28},
                        {128, 128, 128, 128}};
    FrameImage f;
    for (const auto& row : rows) f.rgb += std::string{char(row.r), char(row.g), char(row.b)};
    f.rgb += "\x01\x02";  // a trailing partial triple is ignored
    const auto luma = f.luma();
    // Five triples and two stray bytes make 17 bytes, and 17 / 3 = 5. No width or height is set on
    // the frame, so the pixel count has to come from the bytes.
    ASSERT_EQ(luma.size(), std::size(rows));
    // Plain char may be signed, in which case 149 would read as -107, hence the cast before
    // comparing.
    for (std::size_t i = 0; i < luma.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(luma[i]), rows[i].y) << "pixel " << i;
}

TEST(MergedParams, ParamsLaidOverTheDefaultsUnchecked) {
    DetectorRegistration reg;
    reg.default_params = json{{"min_confidence", 0.5}, {"persist_s", 3}};
    struct Row {
        const char* why;
        json params;
        json expected;
    };
    // Params that are not an object leave the defaults as they are. Object members replace or
    // extend them by key with no check of type or name, so validating a value is left to whoever
    // reads it.
    const Row rows[] = {
        {"empty object", json::object(), reg.default_params},
        {"null", nullptr, reg.default_params},
        {"array", json::array({1, 2}), reg.default_params},
        {"number", 7, reg.default_params},
        {"a text replaces a number", json{{"min_confidence", "high"}},
         json{{"min_confidence", "high"}, {"persist_s", 3}}},
        {"unknown member added", json{{"zone", json::array()}},
         json{{"min_confidence", 0.5}, {"persist_s", 3}, {"zone", json::array()}}},
    };
    for (const auto& row : rows) EXPECT_EQ(merged_params(reg, row.params), row.expected) << row.why;

    // Defaults that are not an object come back unchanged, even when the params are a proper
    // object.
    DetectorRegistration not_object;
    not_object.default_params = json::array({1});
    EXPECT_EQ(merged_params(not_object, json{{"a", 1}}), json::array({1}));
}

TEST(DetectorTable, RegistrationsAndBuildersComeFromOneTable) {
    EXPECT_EQ(detector_registrations().size(), detector_table().size());
    // Codes match exactly: the trailing space in "camera_offline " is not trimmed, and an unknown
    // code gives null.
    for (const char* code : {"no_such_detector", "camera_offline ", ""})
        EXPECT_EQ(build_detector(code), nullptr) << code;
}

// A baseline JPEG whose header claims another frame size.
std::string claim_size(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    // Starts after the two-byte SOI marker and takes the first FF C0 or FF C2 pair, a baseline or
    // progressive frame header. The bound keeps i + 8 inside the string.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            // After the marker come two length bytes and one precision byte, then height before
            // width, both big-endian: 16000 is 0x3E80, stored as 3E 80.
            jpeg[i + 5] = char(h >> 8);
            jpeg[i + 6] = char(h & 0xFF);
            jpeg[i + 7] = char(w >> 8);
            jpeg[i + 8] = char(w & 0xFF);
            return jpeg;
        }
    }
    return {};
}

TEST(DecodeJpeg, EveryFrameKind) {
    const auto colour = test::ffmpeg_picture("colour.jpg", {});
    const auto grey = test::grey_jpeg();
    const auto png = test::ffmpeg_picture("frame.png", {});
    ASSERT_FALSE(colour.empty());
    ASSERT_FALSE(grey.empty());
    ASSERT_FALSE(png.empty());
    const auto t = UtcTime{std::chrono::seconds{1'700'000'000}};

    auto c = decode_jpeg(colour, t);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->width, 64u);
    EXPECT_EQ(c->height, 48u);
    EXPECT_TRUE(c->well_formed());
    EXPECT_EQ(c->captured_at, t);

    auto g = decode_jpeg(grey, t);
    ASSERT_TRUE(g) << g.error();
    ASSERT_TRUE(g->well_formed());
    EXPECT_NE(g->rgb.front(), g->rgb.back()) << "a gradient, not one grey";
    // A one-channel JPEG must still come out as RGB, with the grey value repeated three times per
    // pixel.
    for (std::size_t i = 0; i < g->rgb.size(); i += 3) {
        ASSERT_EQ(g->rgb[i], g->rgb[i + 1]) << "pixel " << i / 3;
        ASSERT_EQ(g->rgb[i], g->rgb[i + 2]) << "pixel " << i / 3;
    }

    struct Bad {
        const char* why;
        std::string bytes;
        const char* cause;  // part of the decoder's message
    };
    // 65535 fits the 16-bit header field but exceeds libjpeg's limit of 65500. 16000 x 16000
    // passes that limit, yet needs 768,000,000 bytes against the 536,870,912 of 512 MiB.
    const Bad bad[] = {
        {"PNG is never sniffed", png, "Not a JPEG file: starts with 0x89 0x50"},
        {"empty", "", ""},
        {"truncated", colour.substr(0, colour.size() / 2), ""},
        {"header claims 65535x65535", claim_size(colour, 65535, 65535), "65500"},
        {"header claims 16000x16000: 768 MB of RGB", claim_size(colour, 16000, 16000), "512 MiB"},
    };
    for (const auto& row : bad) {
        auto r = decode_jpeg(row.bytes, t);
        ASSERT_FALSE(r) << row.why;
        EXPECT_TRUE(r.error().starts_with("JPEG 解码失败：")) << row.why << ": " << r.error();
        // An empty cause is found at position 0, so those rows check no more than the prefix.
        EXPECT_NE(r.error().find(row.cause), std::string::npos) << row.why << ": " << r.error();
    }
}

}  // namespace
}  // namespace plenwarth::vision
