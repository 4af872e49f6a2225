/*
 * Checks the simulated packing checks (count, match, seal, label, anomaly) end to end and then
 * their image helpers alone. Canvas paints an RGB picture and encodes it as a base64 JPEG, plan
 * builds the context text, and run hands both to a SimEngine, whose observation is compared by
 * status, message and raw members. The anomaly check keeps the last frame as a baseline inside the
 * engine, so the order of calls on one engine matters there. Pictures pass through lossy JPEG,
 * which is why the painted shapes are large and strongly contrasted.
 */
#include "detect/sim_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "detect/inference.hpp"

namespace plenwarth {
namespace {

using inference::InferenceObservation;
using inference::InferInput;
using nlohmann::json;

// An RGB canvas that tests paint and turn into a snapshot.
struct Canvas {
    std::uint32_t w, h;
    // Row by row without padding, three bytes per pixel, so its size is w * h * 3.
    std::string rgb;
    // The width is widened to size_t first, so the product is not computed in 32 bits.
    Canvas(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 128)
        : w(width), h(height), rgb(std::size_t(width) * height * 3, static_cast<char>(grey)) {}
    // Paints the half-open rectangle from (x0, y0) up to but excluding (x1, y1), clipped to the
    // canvas: (16, 16, 56, 56) covers 40 x 40 pixels. Returns the canvas so that calls can be
    // chained.
    Canvas& fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                 std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (std::uint32_t y = y0; y < y1 && y < h; ++y)
            for (std::uint32_t x = x0; x < x1 && x < w; ++x) {
                // Byte offset of the pixel's red sample: on a canvas 320 wide, x = 2 and y = 1
                // give (320 + 2) * 3 = 966.
                auto* p = &rgb[(std::size_t(y) * w + x) * 3];
                p[0] = static_cast<char>(r);
                p[1] = static_cast<char>(g);
                p[2] = static_cast<char>(b);
            }
        return *this;
    }
    std::string base64(int quality = 95) const {
        auto jpeg = encode_jpeg_rgb(rgb, w, h, quality);
        // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result.
        // After a failed encoding the empty string goes on and the engine reports a missing
        // snapshot.
        EXPECT_TRUE(jpeg) << jpeg.error();
        return base64_encode(jpeg.value_or(""));
    }
};

// The expectation defaults to an empty object, which count and match report as missing; the other
// checks need none.
std::string plan(const std::string& check, const json& expected = json::object()) {
    return json{{"check", check}, {"expected", expected}, {"trigger", "t"}, {"window_id", "w"}}
        .dump();
}

// A small JPEG whose frame header claims 60000 x 60000 pixels (about 10 GB
// of RGB once decoded).
std::string giant_header_jpeg() {
    std::string jpeg = encode_jpeg_rgb(std::string(8 * 8 * 3, '\x40'), 8, 8).value();
    // The baseline frame header: two marker bytes, two of length and one of precision, which puts
    // the height at offset 5 and the width at offset 7.
    const auto sof = jpeg.find("\xff\xc0");
    EXPECT_NE(sof, std::string::npos);
    for (std::size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
        // 60000 is 0xEA60, so the bytes written are EA and then 60.
        jpeg[at] = static_cast<char>(60000 >> 8);
        jpeg[at + 1] = static_cast<char>(60000 & 0xff);
    }
    // Makes sure the patch hit the size fields: 60000 * 60000 * 3 is 10.8 billion bytes, far over
    // 512 MiB.
    EXPECT_EQ(read_jpeg_size(jpeg).error(),
              "JPEG 解码失败：picture of 60000x60000 exceeds the 512 MiB limit");
    return jpeg;
}

// The engine comes by reference so that a baseline stored by one call is there for the next.
InferenceObservation run(SimEngine& engine, const std::string& image,
                         std::optional<std::string> context) {
    return engine.infer(InferInput{image, std::move(context)}, {});
}

// The sum is rounded down once, at the end: the three pure colours give 76 + 149 + 29 = 254, yet
// white gives 255.
TEST(SimEngine, LumaIsTheIntegerWeightedSum) {
    EXPECT_EQ(luma_of(255, 255, 255), 255);
    EXPECT_EQ(luma_of(255, 0, 0), 76);
    EXPECT_EQ(luma_of(0, 255, 0), 149);
    EXPECT_EQ(luma_of(0, 0, 255), 29);
    EXPECT_EQ(luma_of(128, 128, 128), 128);
    // The explicit length keeps the zero bytes, which would otherwise end the literal; the six
    // bytes are one red and one green pixel.
    RgbFrame f{std::string("\xff\0\0\0\xff\0", 6), 2, 1};
    EXPECT_EQ(f.luma_plane(), (std::vector<std::uint8_t>{76, 149}));
}

// Pins the order of the refusals: context present, valid JSON, known check, picture present and
// decodable, and last the expectation. Rows with two faults prove it, such as "***" with an
// unknown check, which must complain about the plan.
TEST(SimEngine, UnusablePlansAndSnapshotsAreSaidSoInOrder) {
    const std::string grey = Canvas(32, 24).base64();
    // Sixteen bytes given by length because of the zeros: the PNG signature, a chunk length and
    // the chunk name. It is valid base64, so only the JPEG step can refuse it.
    const std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    struct Case {
        const char* why;
        std::string image;
        std::optional<std::string> context;
        std::string status, message;
    };
    const Case cases[] = {
        {"no context", grey, std::nullopt, "not_configured",
         "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过"},
        {"blank context", grey, " \t\n", "not_configured",
         "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过"},
        {"context not JSON", grey, "{check", "not_configured",
         "检查计划格式不对（不是有效 JSON），本次模拟识别已跳过"},
        {"context not an object", grey, "[1]", "not_configured",
         "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"},
        {"unknown check", grey, plan("weigh"), "not_configured",
         "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"},
        {"check not a string", grey, R"({"check":3})", "not_configured",
         "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"},
        {"plan checked before the picture", "***", plan("weigh"), "not_configured",
         "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过"},
        {"not base64", "***", plan("seal"), "unavailable",
         "快照数据损坏（base64 解不开），本次模拟识别已跳过"},
        {"padding left out", "Zg", plan("seal"), "unavailable",
         "快照数据损坏（base64 解不开），本次模拟识别已跳过"},
        {"empty picture", "", plan("seal"), "unavailable",
         "还没有可用的打包台快照，本次模拟识别已跳过"},
        {"blank picture", "  \n", plan("seal"), "unavailable",
         "还没有可用的打包台快照，本次模拟识别已跳过"},
        {"PNG", png, plan("label"), "unavailable", "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
        {"a header too large to decode (refused before any allocation)",
         base64_encode(giant_header_jpeg()), plan("anomaly"), "unavailable",
         "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
        {"count without expectation", grey, plan("count"), "not_configured",
         "检查计划里缺少应装件数，本次模拟计数已跳过"},
        {"match without expectation", grey, plan("match", {{"items", json::array()}}),
         "not_configured", "检查计划里缺少应装清单，本次模拟货单核对已跳过"},
        {"broken picture before the missing expectation", png, plan("count"), "unavailable",
         "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
    };
    SimEngine engine;
    for (const auto& c : cases) {
        const auto o = run(engine, c.image, c.context);
        EXPECT_EQ(o.status, c.status) << c.why;
        EXPECT_EQ(o.message, c.message) << c.why;
        // A refusal carries no raw result, so a caller cannot mistake it for a verdict.
        EXPECT_FALSE(o.raw) << c.why;
    }
}

// A total_qty that is a non-negative integer wins; otherwise the valid item quantities are summed.
// In the mixed row only 4 counts, as a missing, negative or fractional qty adds nothing. A total
// of 0 is a real expectation, unlike an empty list.
TEST(SimEngine, TheExpectedQuantityComesFromTotalOrItems) {
    struct Case {
        const char* why;
        json expected;
        std::uint32_t qty;
    };
    const json two_one = json::array({{{"qty", 2}}, {{"qty", 1}}});
    const Case cases[] = {
        {"total wins over items", {{"total_qty", 3}, {"items", json::array({{{"qty", 5}}})}}, 3},
        {"items summed", {{"items", two_one}}, 3},
        {"negative total falls back to items", {{"total_qty", -1}, {"items", two_one}}, 3},
        {"fractional total falls back to items", {{"total_qty", 2.5}, {"items", two_one}}, 3},
        {"items without qty count nothing",
         {{"items", json::array({{{"sku", "a"}}, {{"qty", 4}}, {{"qty", -2}}, {{"qty", 1.5}}})}},
         4},
        {"zero total", {{"total_qty", 0}}, 0},
    };
    SimEngine engine;
    const auto grey = Canvas(32, 24).base64();
    for (const auto& c : cases) {
        const auto o = run(engine, grey, plan("count", c.expected));
        ASSERT_EQ(o.status, "ok") << c.why << ": " << o.message;
        // Only the expected quantity in the message is checked; the grey frame holds no objects,
        // so the verdict differs from row to row.
        EXPECT_NE(o.message.find("应装 " + std::to_string(c.qty) + " 件"), std::string::npos)
            << c.why << ": " << o.message;
    }
}

TEST(SimEngine, WideFramesAreAnalysedAt320) {
    struct Case {
        std::uint32_t w, h, out_w, out_h;
    };
    // The height follows the width, rounded and at least 1: 2 * 320 / 321 is 1.99 and stays 2,
    // while 1 * 320 / 4000 would round to 0. Frames up to 320 wide keep their size.
    for (const auto& c : {Case{1280, 720, 320, 180}, Case{320, 240, 320, 240},
                          Case{4000, 1, 320, 1}, Case{321, 2, 320, 2}, Case{100, 7, 100, 7}}) {
        RgbFrame f{std::string(std::size_t(c.w) * c.h * 3, '\x10'), c.w, c.h};
        const auto s = scale_to_analysis_width(std::move(f));
        EXPECT_EQ(s.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.out_h) << c.w << "x" << c.h;
        EXPECT_EQ(s.rgb.size(), std::size_t(s.width) * s.height * 3);
    }
    // Nearest neighbour: target column x takes source column x * w / 320.
    RgbFrame stripes{std::string(640 * 3, '\0'), 640, 1};
    // With w = 640 each target column x reads source column 2x, which is even and therefore 0.
    // Blending in the odd neighbours of 200 would show up as a brighter value.
    for (std::uint32_t x = 0; x < 640; ++x) stripes.rgb[x * 3] = static_cast<char>(x % 2 ? 200 : 0);
    const auto s = scale_to_analysis_width(stripes);
    for (std::uint32_t x = 0; x < 320; ++x) EXPECT_EQ(s.rgb[x * 3], '\0') << x;
}

TEST(SimEngine, AUniformFrameHasNothingInIt) {
    SimEngine engine;
    const auto grey = Canvas(320, 240).base64();
    struct Case {
        std::string context;
        std::string verdict, detail;
        double confidence;
    };
    // The rows run in order on one engine: "ANOMALY" stores the first frame and the following
    // "anomaly" compares with it, so these two cannot be swapped. The odd spellings show that the
    // check name is trimmed and lower-cased. Match warns although 0 equals 0, because it also
    // wants a barcode.
    const Case cases[] = {
        {plan("count", {{"total_qty", 0}}), "pass",
         "模拟计数：画面里数到约 0 件，与应装 0 件一致（模拟识别，仅供参考）", 0.85},
        {plan("label"), "warn",
         "模拟面单检查：没找到明显的白色面单状区域（最高白色占比 "
         "0%），疑似还没贴面单，请人工确认（模拟"
         "识别，仅供参考）",
         0.5},
        {plan(" Seal "), "warn",
         "模拟封箱检查：箱口直线连续度 0%、中心暗区 "
         "0%，看起来还没封好或箱口开着，请人工确认（模拟识别，"
         "仅供参考）",
         0.55},
        {plan("match", {{"total_qty", 0}}), "warn",
         "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工核对（模"
         "拟版凭"
         "弱信号判断，错件仅供疑似参考）",
         0.5},
        {plan("ANOMALY"), "pass",
         "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）", 0.5},
        {plan("anomaly"), "pass",
         "模拟异常检查：画面变化很小（0%），没有发现手或异物入框（模拟识别，仅供参考）", 0.8},
    };
    for (const auto& c : cases) {
        const auto o = run(engine, grey, c.context);
        ASSERT_EQ(o.status, "ok") << c.context << ": " << o.message;
        EXPECT_EQ(o.message, c.detail) << c.context;
        ASSERT_TRUE(o.raw);
        EXPECT_EQ((*o.raw)["verdict"], c.verdict) << c.context;
        // The engine's value went through a float, so the literal must too: double(0.85f) is not
        // equal to 0.85.
        EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(float(c.confidence))) << c.context;
        EXPECT_EQ((*o.raw)["detail"], c.detail);
        EXPECT_EQ((*o.raw)["simulation"], true);
        // Exactly the five members.
        EXPECT_EQ(o.raw->size(), 5u);
        for (const char* key : {"check", "confidence", "detail", "simulation", "verdict"})
            EXPECT_TRUE(o.raw->contains(key)) << key;
    }
}

TEST(SimEngine, ConfidenceIsCarriedInSinglePrecision) {
    SimEngine engine;
    // Zero blobs against three expected: match warns with 0.55.
    const auto o = run(engine, Canvas(64, 48).base64(), plan("match", {{"total_qty", 3}}));
    ASSERT_TRUE(o.raw) << o.message;
    // The float nearest to 0.55, widened to double, prints as 0.550000011920929. The comma belongs
    // to the pattern because members are written in key order and "detail" follows.
    EXPECT_EQ(o.raw->dump().find(R"("confidence":0.550000011920929,)") != std::string::npos, true)
        << o.raw->dump();
    EXPECT_EQ((*o.raw)["check"], "match");
}

TEST(SimEngine, CountsSeparateObjects) {
    // Four dark boxes on a light desk; the smallest blob counted on 320 x 240
    // holds 192 pixels, so the 8 x 8 speck does not count.
    Canvas desk(320, 240, 220);
    // Three boxes of 40 x 40 = 1600 pixels and one of 64 x 56 = 3584 are well over the minimum,
    // while the speck has only 64.
    desk.fill(16, 16, 56, 56, 20, 20, 20)
        .fill(120, 16, 160, 56, 20, 20, 20)
        .fill(16, 120, 56, 160, 20, 20, 20)
        .fill(200, 160, 264, 216, 20, 20, 20)
        .fill(96, 96, 104, 104, 20, 20, 20);
    const auto picture = desk.base64();
    struct Case {
        std::uint32_t expected;
        const char* verdict;
        double confidence;
    };
    SimEngine engine;
    // Confidence depends on the distance from the 4 objects found, in either direction: 0 passes
    // with 0.85, 1 warns with 0.6, and 2 (expected 6) or 3 (expected 1) warns with 0.45.
    for (const auto& c : {Case{4, "pass", 0.85}, Case{5, "warn", 0.6}, Case{3, "warn", 0.6},
                          Case{6, "warn", 0.45}, Case{1, "warn", 0.45}}) {
        const auto o = run(engine, picture, plan("count", {{"total_qty", c.expected}}));
        ASSERT_TRUE(o.raw) << o.message;
        EXPECT_EQ((*o.raw)["verdict"], c.verdict) << c.expected;
        EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(float(c.confidence))) << c.expected;
        EXPECT_NE(o.message.find("数到约 4 件"), std::string::npos) << o.message;
    }
}

TEST(SimEngine, SealLabelAndMatchPassOnWhatTheyLookFor) {
    SimEngine engine;
    // A closed box: the lid's seam is one straight horizontal edge.
    Canvas box(320, 240, 120);
    // Everything from row 104 down turns lighter, so the only edge is horizontal and runs across
    // the full width.
    box.fill(0, 104, 320, 240, 200, 200, 200);
    auto o = run(engine, box.base64(), plan("seal"));
    ASSERT_TRUE(o.raw) << o.message;
    EXPECT_EQ((*o.raw)["verdict"], "pass") << o.message;
    EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(0.9f));
    EXPECT_EQ(
        o.message,
        "模拟封箱检查：箱口有一条贯穿的直线（连续度 100%），未见箱内暗腔，看起来已封箱（模拟识别，"
        "仅供参考）");
    // An open box: the same seam over a dark cavity.
    box.fill(100, 88, 220, 136, 10, 10, 10);
    // The cavity covers columns 100 to 219 and rows 88 to 135, so it both cuts the seam at row 104
    // and adds a dark area.
    o = run(engine, box.base64(), plan("seal"));
    ASSERT_TRUE(o.raw) << o.message;
    EXPECT_EQ((*o.raw)["verdict"], "warn") << o.message;

    // A label: a white rectangle larger than the 48 x 32 window.
    Canvas parcel(320, 240, 150);
    // At 120 x 80 pixels the rectangle can hold the whole window, so some position is completely
    // white.
    parcel.fill(80, 80, 200, 160, 250, 250, 250);
    o = run(engine, parcel.base64(), plan("label"));
    ASSERT_TRUE(o.raw) << o.message;
    EXPECT_EQ((*o.raw)["verdict"], "pass");
    EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(0.95f));

    // A barcode: 2-pixel bars too thin to count as objects.
    Canvas code(320, 240, 240);
    // Draws 25 bars of 2 x 40 = 80 pixels, each below the 192-pixel minimum and kept apart by
    // 2-pixel gaps. The count stays 0 and agrees with the plan, leaving the barcode to decide.
    for (std::uint32_t x = 100; x < 200; x += 4) code.fill(x, 100, x + 2, 140, 0, 0, 0);
    // Quality 100 limits the blur that encoding adds to such narrow bars.
    o = run(engine, code.base64(100), plan("match", {{"total_qty", 0}}));
    ASSERT_TRUE(o.raw) << o.message;
    EXPECT_EQ((*o.raw)["verdict"], "pass") << o.message;
    EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(0.7f));
}

// One sequence in which each step relies on the baseline left by the step before; reordering the
// calls changes the messages.
TEST(SimEngine, AnomalyComparesWithTheLastAnomalyFrame) {
    SimEngine engine;
    Canvas desk(320, 240, 128);
    auto o = run(engine, Canvas(320, 180).base64(), plan("anomaly"));
    EXPECT_NE(o.message.find("这是第一帧"), std::string::npos) << o.message;
    // The stored frame is 320 x 180 and this one 320 x 240, so they cannot be compared pixel by
    // pixel and the new one replaces the baseline.
    o = run(engine, desk.base64(), plan("anomaly"));
    EXPECT_EQ(o.message, "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）");
    // Other checks leave the baseline alone.
    (void)run(engine, Canvas(64, 64).base64(), plan("label"));
    // A hand: a tenth of the frame changed.
    desk.fill(0, 0, 320, 24, 250, 250, 250);
    // 24 of 240 rows changed, which is the 10% in the message. Had the label check stored its 64 x
    // 64 frame, this would report a changed size.
    o = run(engine, desk.base64(), plan("anomaly"));
    ASSERT_TRUE(o.raw) << o.message;
    EXPECT_EQ((*o.raw)["verdict"], "warn") << o.message;
    EXPECT_EQ(
        o.message,
        "模拟异常检查：画面有 10% 区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，"
        "仅供参考）");
    EXPECT_EQ((*o.raw)["confidence"].get<double>(), double(0.63f));
    // Copies of the handle share the baseline; a new engine has its own.
    SimEngine copy = engine;
    // The same picture now shows 0% change, so the frame that caused the warning has itself become
    // the baseline, and the copy sees it.
    o = run(copy, desk.base64(), plan("anomaly"));
    EXPECT_NE(o.message.find("画面变化很小（0%）"), std::string::npos) << o.message;
    SimEngine fresh;
    o = run(fresh, desk.base64(), plan("anomaly"));
    EXPECT_NE(o.message.find("这是第一帧"), std::string::npos) << o.message;
}

TEST(SimEngine, ImageHelpersFollowTheirDefinitions) {
    // Mask 3 x 2: 1 0 1 / 1 1 0.
    const std::vector<std::uint8_t> mask{1, 0, 1, 1, 1, 0};
    // The table has an extra zero row and column, 4 x 3 entries for a 3 x 2 mask; each entry is
    // the sum of the mask above and to the left of it.
    EXPECT_EQ(integral(mask, 3, 2),
              (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1, 2, 0, 2, 3, 4}));
    const auto table = integral(mask, 3, 2);
    // The left 2 x 2 window holds 3 set pixels and the right one 2, so the maximum is 3 / 4.
    EXPECT_FLOAT_EQ(max_window_density(table, 3, 2, 2, 2), 0.75f);
    // A window wider than the mask fits nowhere and gives 0.
    EXPECT_EQ(max_window_density(table, 3, 2, 4, 2), 0.0f);
    // Blobs: 4-connected, diagonal neighbours apart; the minimum is 24 pixels.
    std::vector<std::uint8_t> big(40 * 40, 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) big[y * 40 + x] = 1;  // 30 pixels
    for (int y = 10; y < 15; ++y)
        for (int x = 10; x < 15; ++x) big[y * 40 + x] = 1;  // 25
    for (int i = 0; i < 23; ++i) big[30 * 40 + i] = 1;      // 23: too small
    // If diagonals connected, this pixel would raise the second blob from 25 to 26.
    big[15 * 40 + 15] = 1;                                  // touches only diagonally
    EXPECT_EQ(blob_sizes(big, 40, 40), (std::vector<std::uint32_t>{30, 25}));
    // Background: the median of the border samples.
    RgbFrame f{std::string(4 * 4 * 3, '\x50'), 4, 4};
    f.rgb[(1 * 4 + 1) * 3] = '\xff';  // an inner pixel is no sample
    EXPECT_EQ(background_color(f), (Rgb{0x50, 0x50, 0x50}));
    // Index 5 is the pixel at row 1, column 1. Only its red sample differs, 0xff against 0x50, and
    // that is enough to make it foreground.
    const auto fg = foreground_mask(f, background_color(f));
    EXPECT_EQ(fg[5], 1);
    EXPECT_EQ(fg[0], 0);
}

}  // namespace
}  // namespace plenwarth
