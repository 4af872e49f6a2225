// The ONNX output decoders on tensors built by hand.
#include "detect/vision_post.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/core/log_capture.hpp"

namespace plenwarth::vision {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A tensor that owns its values; view() borrows them.
template <class T>
struct Owned {
    // A view taken from this object points at these values, so the object has to outlive the view
    // and the vector must not be resized in between.
    std::vector<T> values;
    std::vector<std::size_t> shape;
    TensorView<T> view() const { return TensorView<T>::contiguous(values, shape); }
};
using F32 = Owned<float>;

// [1, rows, cols] of zeros.
F32 zeros(std::size_t rows, std::size_t cols) {
    return {std::vector<float>(rows * cols, 0.0f), {1, rows, cols}};
}
// Row-major index that leaves out the leading dimension because it is 1. In a [1, 2, 84] tensor,
// row 1 column 4 is 1 * 84 + 4 = 88. There is no bounds check, so callers must stay inside the
// shape they built.
float& at(F32& t, std::size_t row, std::size_t col) { return t.values[row * t.shape[2] + col]; }

// A PP-YOLOE+ row: box then one class score.
void pp_row(F32& t, std::size_t row, std::array<float, 4> box, std::size_t cls, float score) {
    for (std::size_t k = 0; k < 4; ++k) at(t, row, k) = box[k];
    // Class scores start after the four box columns, so class 2 lands in column 6. The other
    // classes of the row keep whatever they held, which is 0 for a tensor fresh from zeros().
    at(t, row, 4 + cls) = score;
}

// Keeps the order of the objects, so comparing the result with a list also checks the order in
// which a decoder returns them.
std::vector<std::string> labels_of(const std::vector<DetectedObject>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.label);
    return out;
}

// Each case starts from a one-row tensor of zeros that its fill function may edit or replace. The
// decode uses a 1 by 1 input size, so box coordinates are already fractions and only scoring,
// suppression and ordering matter.
TEST(PpyoloeDecode, EdgeCases) {
    struct Row {
        const char* why;
        std::function<void(F32&)> fill;
        float threshold;
        std::vector<std::string> labels;
        std::vector<float> scores;
    };
    const std::vector<Row> rows = {
        {"all scores 0: person at 0 passes a threshold of 0",
         [](F32&) {},
         0.0f,
         {"person"},
         {0.0f}},
        {"all scores 0 fail 0.1", [](F32&) {}, 0.1f, {}, {}},
        {"IoU exactly 0.5 keeps both",
         [](F32& t) {
             // The overlap is 0.5 * 0.5 = 0.25 and the union 0.375 + 0.375 - 0.25 = 0.5, so the
             // IoU is 0.5. These coordinates are exact in binary, so the case really sits on the
             // limit and shows that suppression needs an IoU above it.
             t = zeros(2, 84);
             pp_row(t, 0, {0, 0, 0.75f, 0.5f}, 0, 0.9f);
             pp_row(t, 1, {0.25f, 0, 1.0f, 0.5f}, 0, 0.8f);
         },
         0.1f,
         {"person", "person"},
         {0.9f, 0.8f}},
        {"IoU 0.51 drops the lower",
         [](F32& t) {
             // Moving the left edge to 0.24 makes the overlap 0.255 and the union 0.375 + 0.38 -
             // 0.255 = 0.5, an IoU of 0.51. The better score is in the second row here, so the
             // survivor is chosen by score and not by position.
             t = zeros(2, 84);
             pp_row(t, 0, {0, 0, 0.75f, 0.5f}, 0, 0.8f);
             pp_row(t, 1, {0.24f, 0, 1.0f, 0.5f}, 0, 0.9f);
         },
         0.1f,
         {"person"},
         {0.9f}},
        {"different classes in one place both stay",
         [](F32& t) {
             // The boxes are identical, with an IoU of 1, so both survive only if suppression
             // works per class. The expected order, car before person, shows that the result is
             // sorted by score across classes.
             t = zeros(2, 84);
             pp_row(t, 0, {0, 0, 0.5f, 0.5f}, 0, 0.7f);
             pp_row(t, 1, {0, 0, 0.5f, 0.5f}, 2, 0.9f);
         },
         0.1f,
         {"car", "person"},
         {0.9f, 0.7f}},
        {"equal scores keep row order",
         [](F32& t) {
             // Class 5 comes before class 3 in the expected labels, so a tie is settled by row
             // order and not by class index. The boxes are far apart, which keeps suppression out
             // of the case.
             t = zeros(2, 84);
             pp_row(t, 0, {0, 0, 0.1f, 0.1f}, 5, 0.6f);
             pp_row(t, 1, {0.5f, 0.5f, 0.6f, 0.6f}, 3, 0.6f);
         },
         0.1f,
         {"bus", "motorcycle"},
         {0.6f, 0.6f}},
        {"NaN scores never win; the row falls below the threshold",
         [](F32& t) {
             // Columns 4 to 83 are all 80 class scores, so no real number is left to win.
             t = zeros(1, 84);
             for (std::size_t k = 4; k < 84; ++k) at(t, 0, k) = kNaN;
         },
         0.1f,
         {},
         {}},
        {"a NaN score beside a real one: the real one wins",
         [](F32& t) {
             // The NaN sits in the first class column on purpose. A maximum that started from that
             // value and compared with > would keep it, since every comparison with NaN is false.
             t = zeros(1, 84);
             at(t, 0, 4) = kNaN;
             at(t, 0, 5) = 0.5f;
         },
         0.1f,
         {"bicycle"},
         {0.5f}},
    };
    for (const auto& row : rows) {
        F32 t = zeros(1, 84);
        row.fill(t);
        const auto out = ppyoloe_decode(t.view(), 1.0f, 1.0f, row.threshold);
        EXPECT_EQ(labels_of(out), row.labels) << row.why;
        // The label check above does not stop the test when it fails, so the loop is bounded by
        // both lengths to avoid reading past the shorter one.
        for (std::size_t i = 0; i < out.size() && i < row.scores.size(); ++i)
            EXPECT_FLOAT_EQ(out[i].score, row.scores[i]) << row.why;
    }
}

TEST(PpyoloeDecode, BoxesAreClampedAndNaNBecomesZero) {
    F32 t = zeros(2, 84);
    // On a 640 by 640 input, -10 clamps to 0, 5 / 640 is 0.0078125, 700 / 640 clamps to 1 and 300
    // / 640 is 0.46875. Both quotients are exact in binary, which is why the whole box can be
    // compared with ==.
    pp_row(t, 0, {-10, 5, 700, 300}, 2, 0.5f);
    // NaN becomes 0, while the infinities clamp like large numbers: +inf to 1 and -inf to 0. The
    // resulting box has no area but is still returned. Its lower score of 0.4 makes it the second
    // result.
    pp_row(t, 1, {kNaN, kInf, -kInf, kNaN}, 0, 0.4f);
    const auto out = ppyoloe_decode(t.view(), 640, 640, 0.1f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bbox, (std::array<float, 4>{0.0f, 0.0078125f, 1.0f, 0.46875f}));
    EXPECT_EQ(out[1].bbox, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));
}

TEST(PpyoloeDecode, ShortOrMisShapedViewsGiveNothing) {
    F32 ok = zeros(1, 84);
    pp_row(ok, 0, {0, 0, 1, 1}, 0, 0.9f);
    struct Row {
        const char* why;
        F32View view;
    };
    auto narrow = ok.view();
    // 83 columns leave room for the box and just 79 classes.
    narrow.shape = {1, 1, 83};
    auto overlong = ok.view();
    overlong.shape = {1, 2, 84};  // claims a second row the buffer lacks
    auto bad_strides = ok.view();
    // With a column stride of 2 the last column would be at offset 83 * 2 = 166, while the buffer
    // holds 84 values.
    bad_strides.strides = {84, 84, 2};  // reaches past the buffer
    auto flat = ok.view();
    flat.shape = {84};
    flat.strides = {1};
    const Row rows[] = {{"[1, 0, 84]", zeros(0, 84).view()},
                        {"83 columns", narrow},
                        {"shape longer than the buffer", overlong},
                        {"strides past the buffer", bad_strides},
                        {"one dimension", flat}};
    for (const auto& row : rows)
        EXPECT_TRUE(ppyoloe_decode(row.view, 1, 1, 0.1f).empty()) << row.why;
    // The control case: the untouched view of the same buffer gives one object, so the empty
    // results above come from the altered shapes and strides and not from the data.
    EXPECT_EQ(ppyoloe_decode(ok.view(), 1, 1, 0.1f).size(), 1u);
}

TEST(PpyoloeDecode, ReadsThroughAnyStrides) {
    // The same single row stored column-major: element (0, i, c) at c.
    std::vector<float> values(84, 0.0f);
    values[0] = 0.0f;
    values[1] = 0.0f;
    values[2] = 0.5f;
    values[3] = 0.25f;
    // Class 7 is at column 4 + 7 = 11.
    values[4 + 7] = 0.8f;
    // The first dimension has a single index, so its stride of 0 is never multiplied by anything
    // but 0.
    F32View v{values.data(), values.size(), {1, 1, 84}, {0, 84, 1}};
    const auto out = ppyoloe_decode(v, 1, 1, 0.1f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, "truck");
    EXPECT_EQ(out[0].bbox, (std::array<float, 4>{0, 0, 0.5f, 0.25f}));
}

// With a 416 by 416 input these strides give grids of 52, 26, 13 and 7 cells a side, the last
// rounded up from 6.5. That is 2704 + 676 + 169 + 49 = 3598 priors.
constexpr std::size_t kStrides[] = {8, 16, 32, 64};

TEST(NanodetDecode, PriorCountAndDistances) {
    // 80 class scores, then four sides of 8 distance bins each. The bins are numbered 0 to 7,
    // which is why the decoders are given 7.
    const std::size_t width = 80 + 4 * 8;
    // The threshold of 0 would let zero scores through, so the empty result must come from the row
    // count being one short.
    EXPECT_TRUE(nanodet_decode(zeros(3597, width).view(), kStrides, 7, 416, 416, 0.0f).empty())
        << "3597 rows for 3598 priors";
    F32 t = zeros(3598, width);
    at(t, 0, 0) = 0.9f;   // prior 0: centre (4, 4), stride 8, equal logits
    // Column 80 is the first bin of the left side. The other three sides keep eight equal logits,
    // so their softmax is uniform and the expected bin is the mean of 0 to 7, which is 3.5.
    at(t, 0, 80) = kNaN;  // a NaN logit is ignored by the maximum
    const auto out = nanodet_decode(t.view(), kStrides, 7, 416, 416, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, "person");
    // Right and bottom: 3.5 bins of 8 = 28 px; the left block holds a NaN so
    // its distance is 0 (no NaN reaches the box).
    EXPECT_FLOAT_EQ(out[0].bbox[2], 32.0f / 416.0f);
    EXPECT_FLOAT_EQ(out[0].bbox[3], 32.0f / 416.0f);
    // The top edge would be 4 - 28 = -24 px, so it is clamped to 0.
    EXPECT_FLOAT_EQ(out[0].bbox[1], 0.0f);
    EXPECT_FALSE(std::isnan(out[0].bbox[0]));
}

TEST(NanodetDecode, CeilingColumnsReachPastTheInput) {
    // 420 / 32 is 13.125, and the grid is rounded up to 14 columns. The centre of column 13 is (13
    // + 0.5) * 32 = 432, which is beyond the right edge of the input.
    const std::size_t strides[] = {32};
    // W = 420, H = 32: 14 columns, 1 row; the last prior sits at x = 432.
    F32 t = zeros(14, 80 + 4 * 8);
    at(t, 13, 0) = 0.9f;
    const auto out = nanodet_decode(t.view(), strides, 7, 420, 32, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    // Equal logits again give 3.5 bins, here 3.5 * 32 = 112 px on each side. The left edge at 320
    // is inside the input, while the right edge at 544 is not.
    EXPECT_FLOAT_EQ(out[0].bbox[0], (432.0f - 112.0f) / 420.0f);
    EXPECT_FLOAT_EQ(out[0].bbox[2], 1.0f) << "clamped";
    const std::size_t zero_stride[] = {0};
    // A stride of 0 describes no grid, so nothing may come back, even with a threshold that
    // accepts zero scores.
    EXPECT_TRUE(nanodet_decode(t.view(), zero_stride, 7, 420, 32, 0.0f).empty());
}

struct PicoLevels {
    // Index i of both vectors is the same pyramid level: cls[i] has one row of 80 scores per cell
    // and dist[i] one row of 32 distance logits.
    std::vector<F32> cls, dist;
    // The views borrow from the tensors in this object, so it must stay alive and unchanged while
    // they are in use.
    std::vector<F32View> cls_views() const {
        std::vector<F32View> v;
        for (const auto& t : cls) v.push_back(t.view());
        return v;
    }
    std::vector<F32View> dist_views() const {
        std::vector<F32View> v;
        for (const auto& t : dist) v.push_back(t.view());
        return v;
    }
};
PicoLevels pico_levels(std::size_t level0_rows = 2704) {
    PicoLevels p;
    // The defaults are the cell counts of kStrides on a 416 by 416 input. Only the first level can
    // be given another size.
    const std::size_t cells[] = {level0_rows, 676, 169, 49};
    for (auto n : cells) {
        p.cls.push_back(zeros(n, 80));
        p.dist.push_back(zeros(n, 32));
    }
    return p;
}

TEST(PicodetDecode, EachLevelKeepsItsBest1000) {
    auto p = pico_levels();
    for (std::size_t j = 0; j < 2704; ++j) {
        at(p.cls[0], j, 0) = 0.5f;
        // A logit of 50 on bin 0 takes nearly all of the softmax weight, so each distance is about
        // 0 and each box shrinks to its cell centre. Without this, neighbouring boxes of one class
        // would overlap and suppression would hide the limit of 1000.
        for (std::size_t side = 0; side < 4; ++side) at(p.dist[0], j, side * 8) = 50.0f;  // ~0 px
    }
    // This score is lower than all 2704 of level 0. It survives only because the limit applies to
    // each level; a single limit over all levels would cut it.
    at(p.cls[1], 0, 2) = 0.4f;
    const auto out = picodet_decode(p.cls_views(), p.dist_views(), kStrides, 7, 416, 416, 0.1f);
    ASSERT_EQ(out.size(), 1001u);
    EXPECT_EQ(out[0].label, "person");
    // Equal scores keep cell order: the 1000th is cell 999 (column 11, row 19).
    EXPECT_NEAR(out[999].bbox[0], (11 + 0.5f) * 8 / 416.0f, 1e-4);
    // Level 0 has 52 columns, and 19 * 52 + 11 = 999.
    EXPECT_NEAR(out[999].bbox[1], (19 + 0.5f) * 8 / 416.0f, 1e-4);
    EXPECT_EQ(out[1000].label, "car");
}

TEST(PicodetDecode, InconsistentLevelsAreSkippedWithAWarning) {
    struct Row {
        const char* why;
        std::function<void(PicoLevels&)> change;
        const char* warning;
    };
    const std::vector<Row> rows = {
        {"3000 rows at stride 8",
         [](PicoLevels& p) {
             p.cls[0] = zeros(3000, 80);
             p.dist[0] = zeros(3000, 32);
         },
         "PicoDet 第 0 层跳层：网格数 52×52=2704 ≠ 行数 3000"},
        {"class and distance rows differ", [](PicoLevels& p) { p.dist[0] = zeros(2703, 32); },
         "PicoDet 第 0 层跳层：cls/dist 行数不一致（n=2704，dist 行数=2703）"},
        {"distance map too narrow for its bins", [](PicoLevels& p) { p.dist[0] = zeros(2704, 31); },
         nullptr},
    };
    for (const auto& row : rows) {
        auto p = pico_levels();
        // Level 0 holds a person and level 2 a car. Each change breaks level 0 alone, so a result
        // of just the car shows that the bad level was dropped and the later ones were still
        // decoded.
        at(p.cls[0], 0, 0) = 0.9f;
        at(p.cls[2], 0, 2) = 0.9f;
        row.change(p);
        // The capture starts after the tensors are prepared and before the decode, so the lines it
        // holds come from the decoder.
        test::LogCapture log;
        const auto out = picodet_decode(p.cls_views(), p.dist_views(), kStrides, 7, 416, 416, 0.1f);
        EXPECT_EQ(labels_of(out), std::vector<std::string>{"car"}) << row.why;
        // A null warning means that the log is not checked for that case. Otherwise the warning
        // must be the only line logged.
        if (row.warning) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("warning ") + row.warning})
                << row.why;
        }
    }
}

TEST(RfdetrDecode, CategoryIdsAndShapes) {
    auto logits_with = [](std::vector<std::pair<std::size_t, float>> hot, std::size_t cols = 91) {
        // The decoder takes raw logits: the sigmoid of -20 is about 2e-9, far below the threshold,
        // while 5 and 10 give more than 0.99.
        F32 t{std::vector<float>(cols, -20.0f), {1, 1, cols}};
        for (auto [c, v] : hot) t.values[c] = v;
        return t;
    };
    // The box is centre x, centre y, width and height as fractions, so it spans 0.4 to 0.6 across
    // and 0.3 to 0.7 down.
    F32 boxes{{0.5f, 0.5f, 0.2f, 0.4f}, {1, 1, 4}};
    struct Row {
        const char* why;
        F32 logits;
        std::vector<std::string> labels;
    };
    // In the first two cases id 1 also passes the threshold with its logit of 5, yet nothing is
    // expected. The best id decides alone, and the decoder must not fall back to the runner-up
    // when that id has no class.
    const std::vector<Row> rows = {
        {"id 0 wins and has no class", logits_with({{0, 10}, {1, 5}}), {}},
        {"id 12 wins and has no class", logits_with({{12, 10}, {1, 5}}), {}},
        {"id 1 is person", logits_with({{1, 10}}), {"person"}},
        {"id 90 is toothbrush", logits_with({{90, 10}}), {"toothbrush"}},
        {"90 columns give nothing", logits_with({{1, 10}}, 90), {}},
        {"NaN logits never win", logits_with({{1, kNaN}, {3, 10}}), {"car"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(labels_of(rfdetr_decode(boxes.view(), row.logits.view(), 0.5f)), row.labels)
            << row.why;
    const auto out = rfdetr_decode(boxes.view(), logits_with({{1, 10}}).view(), 0.5f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].bbox[0], 0.4f);
    EXPECT_FLOAT_EQ(out[0].bbox[3], 0.7f);
}

TEST(PaddleNmsDecode, CountAndClassRules) {
    auto detections = [](std::vector<float> classes) {
        // A row is class, score, then left, top, right and bottom in pixels. There is no leading
        // dimension of 1 here.
        F32 t{{}, {classes.size(), 6}};
        for (float c : classes) t.values.insert(t.values.end(), {c, 0.9f, 10, 20, 110, 220});
        return t;
    };
    auto count = [](std::int32_t n) { return Owned<std::int32_t>{{n}, {1}}; };
    // The hundred rows are identical, so a count of 100 in the result also shows that this decoder
    // does no suppression of its own.
    const auto hundred = detections(std::vector<float>(100, 0.0f));
    struct Row {
        const char* why;
        F32 rows;
        Owned<std::int32_t> count;
        std::size_t expected;
    };
    // The count is limited to the rows present, and a negative or empty count means none. Class
    // numbers are floats that are cut to an integer, so 79.5 is the last class while 80 is out of
    // range.
    const std::vector<Row> rows = {
        {"count 3 of 100", hundred, count(3), 3},
        {"count 500 of 100", hundred, count(500), 100},
        {"count -5", hundred, count(-5), 0},
        {"empty count", hundred, Owned<std::int32_t>{{}, {0}}, 0},
        {"class -1 dropped", detections({-1, 0}), count(2), 1},
        {"class 80 dropped, 79.5 is 79", detections({80, 79.5f}), count(2), 1},
        {"a non-finite class drops its row", detections({kNaN, kInf, -kInf, 2}), count(4), 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(paddle_nms_decode(row.rows.view(), row.count.view(), 200, 400, 0.5f).size(),
                  row.expected)
            << row.why;
    const auto one = paddle_nms_decode(detections({79.5f}).view(), count(1).view(), 200, 400, 0.5f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].label, "toothbrush");
    // 10 / 200, 20 / 400, 110 / 200 and 220 / 400: x is divided by the width and y by the height.
    EXPECT_EQ(one[0].bbox, (std::array<float, 4>{0.05f, 0.05f, 0.55f, 0.55f}));
    F32 narrow{std::vector<float>(10, 0.0f), {2, 5}};
    EXPECT_TRUE(paddle_nms_decode(narrow.view(), count(2).view(), 1, 1, 0.0f).empty());
}

TEST(TopkTriplesDecode, LabelsFormatsAndExtents) {
    // -1 and 80 lie outside the 80 classes and are dropped in spite of their scores of 0.9, which
    // leaves the last two entries.
    Owned<std::int64_t> labels{{-1, 80, 0, 2}, {1, 4}};
    // The third box only makes sense as centre and size, the fourth only as pixel corners. The
    // same tensors can therefore serve all three box formats, each checked on the box that suits
    // it.
    F32 boxes{{0, 0, 1, 1, 0, 0, 1, 1, 0.5f, 0.5f, 0.2f, 0.4f, 32, 64, 320, 128}, {1, 4, 4}};
    F32 scores{{0.9f, 0.9f, 0.9f, 0.9f}, {1, 4}};
    // Format 2 reads centre and size fractions, so neither of the two image sizes affects the
    // person's box.
    const auto out = topk_triples_decode(labels.view(), boxes.view(), scores.view(), 2, 640, 640,
                                         1280, 720, 0.5f);
    ASSERT_EQ(labels_of(out), (std::vector<std::string>{"person", "car"}));
    EXPECT_FLOAT_EQ(out[0].bbox[0], 0.4f);
    EXPECT_FLOAT_EQ(out[0].bbox[1], 0.3f);
    EXPECT_FLOAT_EQ(out[0].bbox[2], 0.6f);
    EXPECT_FLOAT_EQ(out[0].bbox[3], 0.7f);
    const auto input_px = topk_triples_decode(labels.view(), boxes.view(), scores.view(), 0, 640,
                                              640, 1280, 720, 0.5f);
    // Format 0 divides by the input size: 32, 64, 320 and 128 over 640.
    EXPECT_EQ(input_px[1].bbox, (std::array<float, 4>{0.05f, 0.1f, 0.5f, 0.2f}));
    const auto frame_px = topk_triples_decode(labels.view(), boxes.view(), scores.view(), 1, 640,
                                              640, 1280, 720, 0.5f);
    // Format 1 divides by the frame size instead, so the same right edge is 320 / 1280 = 0.25.
    EXPECT_FLOAT_EQ(frame_px[1].bbox[2], 0.25f);
    // Two labels against four boxes and scores: the mismatch empties the whole result instead of
    // decoding the first two.
    Owned<std::int64_t> short_labels{{0, 0}, {1, 2}};
    EXPECT_TRUE(
        topk_triples_decode(short_labels.view(), boxes.view(), scores.view(), 0, 1, 1, 1, 1, 0.0f)
            .empty());
}

}  // namespace
}  // namespace plenwarth::vision
