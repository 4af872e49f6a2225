// The object backends: preprocessing by hand, then generated models through
// OpenCV's engine.
#include "detect/vision_onnx_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "detect/onnx_engine.hpp"
#include "detect/vision_detect.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/case_alone.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "vision_fixtures.hpp"

namespace plenwarth::vision {
namespace {

using test::onnx_models;
using test::solid_frame;

// ---- Preprocessing ------------------------------------------------------------------

TEST(YoloxLetterbox, LandscapeAndPortraitAt416) {
    // The size of the scaled frame inside the square canvas is nw by nh. For 1920 x 1080 the scale
    // is 416 / 1920, which takes 1080 to exactly 234; the portrait row is the same with the axes
    // exchanged.
    struct Row {
        std::uint32_t w, h, nw, nh;
    };
    for (const auto& row : {Row{1920, 1080, 416, 234}, Row{1080, 1920, 234, 416}}) {
        // The three colour values differ so that exchanged planes would show: 255 becomes 1.0 in
        // plane 0 and 51 becomes 51 / 255 = 0.2 in plane 2.
        const auto frame = solid_frame(row.w, row.h, 255, 0, 51);
        const auto lb = yolox_letterbox(frame, 416);
        EXPECT_EQ(lb.nw, row.nw);
        EXPECT_EQ(lb.nh, row.nh);
        ASSERT_EQ(lb.tensor.size(), 3u * 416 * 416);
        const std::size_t plane = 416 * 416;
        const float pad = float(114.0 / 255.0);
        for (std::size_t y = 0; y < 416; ++y)
            for (std::size_t x = 0; x < 416; ++x) {
                // The frame sits in the top left corner, so padding lies only to the right or
                // below. Centring it would shift every box that the decoder maps back.
                const bool in = x < row.nw && y < row.nh;
                ASSERT_EQ(lb.tensor[y * 416 + x], in ? 1.0f : pad) << x << "," << y;
                ASSERT_EQ(lb.tensor[2 * plane + y * 416 + x], in ? 0.2f : pad) << x << "," << y;
            }
    }
}

TEST(YoloxDecode, ABoxAtTheBottomEdgeReachesOne) {
    // 1920 x 1080 at 416: r = 416 / 1920, the frame fills canvas rows 0..233.
    YoloxRow row{};
    row[0] = 208;  // centre x
    row[1] = 224;  // centre y: the box spans rows 214..234
    row[2] = 40;
    row[3] = 20;
    row[4] = 1.0f;
    row[5] = 0.9f;
    // Dividing by r returns canvas positions to frame pixels. The bottom edge 224 + 10 = 234
    // becomes 1080, the full height, hence 1.0; the left edge 208 - 20 = 188 stays 188 / 416 of
    // the width.
    const auto out = yolox_decode(std::vector{row}, 416.0 / 1920.0, 1920, 1080, 0.1f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].bbox[3], 1.0f);
    EXPECT_FLOAT_EQ(out[0].bbox[0], 188.0f / 416.0f);
}

TEST(YoloxDecode, SuppressionAboveIou045PerClass) {
    // Builds a 16 x 16 box on the top edge. Objectness 1 makes the final score equal to the class
    // probability, and the caller's scale of 1 on a 416 x 416 frame leaves coordinates unchanged.
    auto row = [](float cx, std::size_t cls, float score) {
        YoloxRow r{};
        r[0] = cx;
        r[1] = 8;
        r[2] = r[3] = 16;
        r[4] = 1.0f;
        r[5 + cls] = score;
        return r;
    };
    // Same class, heavy overlap: one; another class in the same place: kept.
    const auto out = yolox_decode(std::vector{row(8, 0, 0.6f), row(9, 0, 0.9f), row(8, 2, 0.5f)},
                                  1.0, 416, 416, 0.1f);
    // The two person boxes are one pixel apart: they share 15 * 16 = 240 of a union of 512 - 240 =
    // 272, an IoU of about 0.88, so the 0.6 one goes. The car overlaps just as much but is
    // compared only within its own class.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "person");
    EXPECT_FLOAT_EQ(out[0].score, 0.9f);
    EXPECT_EQ(out[1].label, "car");
}

TEST(SuppressPerClass, DenseOutputsKeepWhatAllPairsKeep) {
    // Thousands of overlapping candidates over few or many classes (a random
    // network's output looks like this), with tied scores, empty and NaN
    // boxes: the survivors and their order are those of checking each
    // candidate against every kept one of its class.
    auto all_pairs = [](const std::vector<Candidate>& sorted, float limit) {
        // Each side is clamped at zero, and std::max(0.0f, NaN) returns its first argument, so a
        // box with a NaN edge has area 0 instead of spreading NaN into the union.
        auto area = [](const std::array<float, 4>& b) {
            return std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
        };
        std::vector<Candidate> kept;
        // The input must already be sorted by descending score: a candidate is compared only with
        // those kept before it, so the best of an overlapping group is the one that survives.
        for (const auto& c : sorted) {
            bool drop = false;
            for (const auto& k : kept) {
                if (k.cls != c.cls) continue;
                // Argument order matters for NaN. std::min returns its first argument when the
                // second is NaN, so a candidate with a NaN right edge overlaps up to the kept
                // box's right edge. With a kept area of 4 and an intersection of 2, the union is 4
                // + 0 - 2 = 2, the ratio is 1 and the candidate is dropped. Exchanging k and c
                // would change the survivors.
                const float iw =
                    std::max(0.0f, std::min(k.box[2], c.box[2]) - std::max(k.box[0], c.box[0]));
                const float ih =
                    std::max(0.0f, std::min(k.box[3], c.box[3]) - std::max(k.box[1], c.box[1]));
                const float inter = iw * ih;
                const float uni = area(k.box) + area(c.box) - inter;
                // The test on the union avoids 0 / 0 for two empty boxes, which therefore never
                // suppress each other. The comparison is strict, so an overlap exactly at the
                // limit is kept.
                drop = drop || (uni > 0.0f && inter / uni > limit);
            }
            if (!drop) kept.push_back(c);
        }
        return kept;
    };
    struct Case {
        std::size_t count, classes;
        float limit;
    };
    // The fixed seed repeats the same candidates on every run with the same standard library, so a
    // failing index can be looked at again.
    std::mt19937 rng(11);
    for (const auto& c :
         {Case{3000, 80, 0.45f}, Case{2000, 3, 0.5f}, Case{500, 1, 0.45f}, Case{4000, 200, 0.3f}}) {
        std::uniform_real_distribution<float> pos(0.0f, 0.5f), size(0.0f, 0.2f);
        // Scores take only twenty values, 0.05 to 1.0, so thousands of candidates produce many
        // ties. Both integer ranges include their upper end, hence classes - 1.
        std::uniform_int_distribution<std::size_t> cls(0, c.classes - 1), score(1, 20);
        std::vector<Candidate> candidates;
        for (std::size_t i = 0; i < c.count; ++i) {
            const float x = pos(rng), y = pos(rng);
            // Braced initialisers are evaluated from left to right, so the draws from rng keep a
            // fixed order. Ordinary function arguments would not promise that.
            Candidate cand{
                cls(rng), float(score(rng)) / 20.0f, {x, y, x + size(rng), y + size(rng)}};
            // Every 97th box has no area and every 101st a NaN right edge. Index 0 meets both
            // conditions and gets a zero-height box with a NaN edge.
            if (i % 97 == 0) cand.box = {x, y, x, y};
            if (i % 101 == 0) cand.box[2] = std::numeric_limits<float>::quiet_NaN();
            candidates.push_back(cand);
        }
        // Both implementations receive this one sorted list, so tied scores arrive in the same
        // order and any difference comes from the suppression itself.
        sort_by_score(candidates);
        const auto want = all_pairs(candidates, c.limit);
        const auto got = suppress_per_class(candidates, c.limit);
        ASSERT_EQ(got.size(), want.size()) << c.count << " over " << c.classes;
        // Without at least one suppressed candidate, an implementation that returned its input
        // unchanged could pass the comparison.
        EXPECT_LT(got.size(), c.count) << "the case suppresses something";
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].cls, want[i].cls) << i;
            ASSERT_EQ(got[i].score, want[i].score) << i;
            // Compared as bytes because NaN is unequal to itself: a surviving box with a NaN edge
            // would fail an ordinary float comparison even when both sides agree.
            ASSERT_EQ(std::memcmp(got[i].box.data(), want[i].box.data(), sizeof got[i].box), 0)
                << i;
        }
    }
}

TEST(YoloxDecode, OutputDecodedInOneStepEqualsGridRowsThenDecode) {
    // A dense random output (most rows pass the filter), a short one, one with
    // more rows than the grid, and NaN values: the detection path's one-step
    // decode gives exactly the objects of the two documented steps.
    struct Case {
        // The row count passed to the decoders is rows, while given is how many rows the buffer
        // really holds. The grids have 52 * 52 + 26 * 26 + 13 * 13 = 3549 cells at 416 and 6400 +
        // 1600 + 400 = 8400 at 640, so 1000 given rows are too few and 4000 too many.
        std::size_t size, rows, given;
        std::uint32_t width, height;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> offset(-0.5f, 1.5f), log_size(-1.0f, 2.5f),
        unit(0.0f, 1.0f);
    for (const auto& c : {Case{416, 3549, 3549, 1920, 1080}, Case{640, 8400, 8400, 1080, 1920},
                          Case{416, 3549, 1000, 640, 480}, Case{416, 4000, 4000, 416, 416}}) {
        std::vector<float> values(c.given * 85);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto col = i % 85;
            // Columns 0 and 1 are offsets within a cell, 2 and 3 are logarithms of the size in
            // strides, and the rest are objectness and class scores. A log size of 2.5 means about
            // 12 strides.
            values[i] = col < 2 ? offset(rng) : col < 4 ? log_size(rng) : unit(rng);
        }
        // Row 7 gets a NaN width and row 9 a NaN objectness, so both decoders must treat an
        // unusable size and an unusable score in the same way.
        values[7 * 85 + 2] = std::numeric_limits<float>::quiet_NaN();
        values[9 * 85 + 4] = std::numeric_limits<float>::quiet_NaN();
        // The smaller ratio makes the whole frame fit the canvas: for 1920 x 1080 at 416 it is 416
        // / 1920, about 0.217, not 416 / 1080.
        const double r = std::min(double(c.size) / c.width, double(c.size) / c.height);
        const auto want =
            yolox_decode(yolox_grid_rows(values, c.rows, c.size), r, c.width, c.height, 0.1f);
        const auto got = yolox_decode_output(values, c.rows, c.size, r, c.width, c.height, 0.1f);
        // Guards against agreement on nothing: two empty or nearly empty results would make the
        // comparisons below worthless.
        ASSERT_GT(want.size(), 10u) << c.size << "/" << c.given;
        ASSERT_EQ(got.size(), want.size()) << c.size << "/" << c.given;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].label, want[i].label) << i;
            // Scores must match exactly and boxes bit for bit, so the one-step path has to do the
            // same float operations in the same order. A rearranged formula that is merely close
            // would fail here.
            ASSERT_EQ(got[i].score, want[i].score) << i;
            ASSERT_EQ(std::memcmp(got[i].bbox.data(), want[i].bbox.data(), sizeof got[i].bbox), 0)
                << i;
        }
    }
}

// The 640 grid (strides 8, 16, 32 over 80, 40, 20 cells) and the decoded
// objects in their output order, against values worked out apart from the
// code: the table is the output of this numpy script, in float64 (scores as
// float32 products), pasted as tests/support/video/vision_worked_values.py printed it.
//
//   S = 640; W, H = 1920, 1080; r = min(S / W, S / H)
//   index(s, gx, gy) = cells of the smaller strides + gy * (S // s) + gx
//   cx, cy = (p0 + gx) * s, (p1 + gy) * s;  w, h = exp(p2) * s, exp(p3) * s
//   score = max_k float32(p[5 + k]) * float32(p4) (lowest k on ties), kept >= 0.1
//   box = clamp01((cx - w/2) / (W r), (cy - h/2) / (H r), (cx + w/2) / (W r), (cy + h/2) / (H r))
//   stable sort by score, then per-class suppression above IoU 0.45
TEST(YoloxDecode, TheWiderGridAndTheOutputOrderAgainstWorkedValues) {
    // Only the listed cells are filled in; the remaining rows stay zero and so have objectness 0.
    // The index selects a cell and want is its box on the canvas, before scaling to the frame.
    struct In {
        std::size_t index;
        std::array<float, 5> p;  // p0..p3, objectness
        std::vector<std::pair<std::size_t, float>> probs;
        std::array<double, 4> want;  // cx, cy, w, h from the script
    };
    // Index 245 is 3 * 80 + 5, cell (5, 3) at stride 8, so cx = 5.5 * 8 = 44 and cy = 3.5 * 8 =
    // 28. Index 6487 is 87 cells into the stride 16 level, 2 * 40 + 7, so cx = 7.25 * 16 = 116.
    // Index 6400 is the first cell of that level and 8399 the last cell of the stride 32 level,
    // which covers the borders between levels.
    const In rows[] = {
        {245,
         {0.5f, 0.5f, std::log(4.0f), std::log(4.0f), 0.9f},
         {{0, 0.8f}},
         {44.0, 28.0, 32.0, 32.0}},
        {246,
         {0.5f, 0.5f, std::log(4.0f), std::log(4.0f), 0.9f},
         {{0, 0.7f}},
         {52.0, 28.0, 32.0, 32.0}},
        {247, {0.5f, 0.5f, 0.0f, 0.0f, 0.0f}, {{3, 1.0f}}, {60.0, 28.0, 8.0, 8.0}},
        {6400, {0.6f, 0.4f, 0.0f, 0.0f, 0.5f}, {{0, 0.5f}}, {9.6, 6.4, 16.0, 16.0}},
        {6487,
         {0.25f, 0.75f, std::log(2.5f), std::log(2.0f), 0.8f},
         {{2, 0.9f}, {5, 0.9f}},
         {116.0, 44.0, 40.0, 32.0}},
        {8001, {0.0f, 0.0f, 0.0f, 0.0f, 0.2f}, {{1, 0.4f}}, {32.0, 0.0, 32.0, 32.0}},
        {8399,
         {0.5f, 0.5f, std::log(3.0f), std::log(3.0f), 0.95f},
         {{7, 0.95f}},
         {624.0, 624.0, 96.00000000000001, 96.00000000000001}},
    };
    std::vector<float> values(8400 * 85, 0.0f);
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < 5; ++i) values[r.index * 85 + i] = r.p[i];
        for (const auto& [k, v] : r.probs) values[r.index * 85 + 5 + k] = v;
    }
    const auto grid = yolox_grid_rows(values, 8400, 640);
    ASSERT_EQ(grid.size(), 8400u);
    // This looks at the grid step alone, so a wrong stride or cell order is reported here by row
    // index, before scoring and suppression can hide it.
    for (const auto& r : rows)
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(grid[r.index][i], r.want[i], 1e-4) << r.index << " value " << i;

    struct Out {
        const char* label;
        double score;
        std::array<double, 4> box;
    };
    // Four of the seven rows survive. Row 246 overlaps row 245 with IoU 768 / 1280 = 0.6 and
    // loses, row 247 has objectness 0, and row 8001 scores 0.2 * 0.4 = 0.08, under 0.1. Person and
    // car tie at 0.72 and keep row order because the sort is stable; row 6487 has two equal
    // classes and takes the lower one. The truck starts below the frame's 360 canvas rows, so both
    // its y values clamp to 1.
    const Out want[] = {
        {"truck", 0.9024999737739563, {0.9, 1.0, 1.0, 1.0}},
        {"person",
         0.7199999690055847,
         {0.04375, 0.03333333333333333, 0.09375, 0.12222222222222222}},
        {"car", 0.7199999690055847, {0.15, 0.07777777777777778, 0.2125, 0.16666666666666666}},
        {"person", 0.25, {0.0024999999999999996, 0.0, 0.027500000000000004, 0.04}},
    };
    const double r = std::min(640.0 / 1920, 640.0 / 1080);
    // Both decoding paths are held to the same worked table, so they cannot pass merely by sharing
    // an error.
    for (const auto& got : {yolox_decode(grid, r, 1920, 1080, 0.1f),
                            yolox_decode_output(values, 8400, 640, r, 1920, 1080, 0.1f)}) {
        ASSERT_EQ(got.size(), std::size(want));
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].label, want[i].label) << i;
            EXPECT_NEAR(got[i].score, want[i].score, 1e-7) << i;
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(got[i].bbox[k], want[i].box[k], 1e-6) << i;
        }
    }
}

// Borrows the mean, std and pixel scale of a real table entry and replaces only the geometry.
// Without a pad value the frame is stretched to the input size; with one it is letterboxed. The
// name must be in the table, since the lookup is dereferenced unchecked.
OnnxDetConfig config(std::uint32_t w, std::uint32_t h, std::optional<float> pad) {
    OnnxDetConfig c = *onnx_model_config("ppyoloe_plus_s");
    c.input_width = w;
    c.input_height = h;
    c.letterbox_pad = pad;
    return c;
}

TEST(OnnxPreprocess, StretchAndLetterboxMaps) {
    const auto stretch = sample_maps(1280, 720, config(416, 416, std::nullopt));
    // A target index maps to the source by i * source / target, rounded down: 415 * 1280 / 416 is
    // 1276.9 and 415 * 720 / 416 is 718.3. Sampling at pixel centres would give 1278 for the
    // column instead.
    EXPECT_EQ(stretch.cols[415], 1276u);
    EXPECT_EQ(stretch.rows[415], 718u);

    const auto c = config(640, 640, 114.0f);
    const auto lb = sample_maps(1280, 720, c);
    EXPECT_EQ(lb.nw, 640u);
    EXPECT_EQ(lb.nh, 360u);
    EXPECT_EQ(lb.left, 0u);
    // Unlike the YOLOX letterbox, this one centres the frame: 1280 x 720 becomes 640 x 360 and the
    // spare 280 rows split into 140 above and 140 below.
    EXPECT_EQ(lb.top, 140u);
    const auto tensor = onnx_image_tensor(solid_frame(1280, 720, 10, 20, 30), c);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        // The pad value goes through the same scale, mean and std as a pixel, so it differs by
        // channel after normalisation. The source colours 10, 20 and 30 are distinct so that
        // mixed-up channels would show.
        const float pad = (114.0f * c.pixel_scale - c.mean[ch]) / c.std[ch];
        const float v = (float(10 * (ch + 1)) * c.pixel_scale - c.mean[ch]) / c.std[ch];
        // Rows 139 and 500 are the pad rows that touch the frame, and 140 and 499 are the frame's
        // own first and last rows, so an offset wrong by one fails. The tensor is stored plane by
        // plane, hence (ch * 640 + y) * 640 + x.
        for (std::size_t y : {0u, 139u, 500u, 639u})
            EXPECT_EQ(tensor[(ch * 640 + y) * 640 + 320], pad) << "row " << y;
        for (std::size_t y : {140u, 499u})
            EXPECT_EQ(tensor[(ch * 640 + y) * 640 + 320], v) << "row " << y;
    }

    // BGR order takes byte 2 - c; a 1 x 1 frame feeds every input pixel.
    auto bgr = config(4, 4, std::nullopt);
    bgr.bgr = true;
    const auto one = onnx_image_tensor(solid_frame(1, 1, 10, 20, 30), bgr);
    // Output channel 0 now takes the third colour, 30, but still uses mean[0] and std[0]:
    // normalisation follows the output channel, not the source byte.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(one[i], (30.0f * bgr.pixel_scale - bgr.mean[0]) / bgr.std[0]) << i;

    // The height factor comes first: 640 / 720 = 0.8889, then the width factor 640 / 1280 = 0.5.
    // Exchanging them would distort boxes for any frame that is not square.
    EXPECT_EQ(scale_factor_of(solid_frame(1280, 720, 0, 0, 0), config(640, 640, std::nullopt)),
              (std::array<float, 2>{0.8888889f, 0.5f}));
}

// ---- Through OpenCV --------------------------------------------------------------------

// The digests of the generated models: the same bytes on every run.
TEST(OnnxModels, GeneratedBytesAreDeterministic) {
    const std::map<std::string, std::string> pinned = {
        {"yolox_rows.onnx", "191dfb6deae92060f2245b0a45e1e07b0e66b17a23233aa7d1b1754e99bfb3cc"},
        {"yolox_wide.onnx", "d2b40cd1a46692a6457d1e01aebacb440edce2c1a7fa2274cc8f1b8ee1b94bad"},
        {"yolox_s_rows.onnx", "221077fb0df8a15e13ae7c2ba45d68a499a8b5515c1a57011643a4824f99e60e"},
        {"cell_means.onnx", "cb70a4567770c05b92817b6ac7cff526db281e1609a16782f916de038026f374"},
        {"picodet_rows.onnx", "d2af7d02d61582a5279c5f375731c612d24438d3b2d151b9a4484a9d8d50a347"},
        {"picodet_seven.onnx", "d806d26f8927bef8c6d593aa3a4d256b8cf36a7ef1772665dc5e349c1b25754b"},
        {"picodet_int_dist.onnx",
         "dcb90317d459c461ccfc2faf1d1991707b7cc169ad5d2049c2f7dff0c40819e9"},
        {"ppyoloe_rows.onnx", "57ca16ca4464a4c72a2a0534ffd84ce0ca402c2bd4745da48319df0eab329ac0"},
        {"ppyoloe_wide.onnx", "50299b048894bb6accd2c9884fa1629356974b02f31dfeebc0a52def867125f6"},
        {"fails_forward.onnx", "f97d1e89c832a81bb449a802f960667b39a0ec8d957d8415e7e8c6150967771b"},
        {"nano_random.onnx", "6315f325026735f5ba0b0caad14dc991b2edd35093c0bfbc169a8caa5fd8a1a1"},
        {"nano_random_640.onnx",
         "f84038fba716b5f3ccf07e97930e1e8a9f049b65435ef766eab8b1847d029ea1"},
    };
    const auto& models = onnx_models();
    // Comparing whole maps also catches a model added or removed without its pin. The loop then
    // hashes the bytes themselves, so the recorded digests are not taken on trust.
    EXPECT_EQ(models.digests, pinned);
    for (const auto& [file, digest] : pinned)
        EXPECT_EQ(sha256_hex(models.bytes(file)), digest) << file;
}

// The backend name is fixed whatever file is loaded, because load_sized takes the name from its
// caller and not from the model.
Result<YoloxBackend> load_yolox(const std::string& file, std::size_t size = 416) {
    return YoloxBackend::load_sized(onnx_models().bytes(file), size, "yolox_nano_opencv");
}

TEST(YoloxThroughOpenCV, ScriptedRowsGiveExactObjects) {
    auto backend = load_yolox("yolox_rows.onnx");
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_EQ(backend->backend_name(), "yolox_nano_opencv");
    auto out = backend->detect(solid_frame(416, 416, 90, 90, 90));
    ASSERT_TRUE(out) << out.error();
    struct Want {
        const char* label;
        float score;
        float x1;
    };
    // Cells of stride 8 along the top row; 0.0999 and objectness 0 give nothing.
    const Want want[] = {
        {"person", 0.7f, 32}, {"car", 0.4f, 24}, {"dog", 0.3f, 40}, {"person", 0.1f, 0}};
    ASSERT_EQ(out->size(), std::size(want));
    for (std::size_t i = 0; i < out->size(); ++i) {
        const auto& o = (*out)[i];
        EXPECT_EQ(o.label, want[i].label) << i;
        // The comparison is exact: these scores have to come through the engine and the objectness
        // product without a rounding error.
        EXPECT_EQ(o.score, want[i].score) << i;
        EXPECT_FLOAT_EQ(o.bbox[0], want[i].x1 / 416.0f) << i;
        EXPECT_FLOAT_EQ(o.bbox[2], (want[i].x1 + 8) / 416.0f) << i;
        EXPECT_FLOAT_EQ(o.bbox[1], 0.0f) << i;
        EXPECT_FLOAT_EQ(o.bbox[3], 8.0f / 416.0f) << i;
    }
}

TEST(YoloxThroughOpenCV, LoadAndDetectFailures) {
    // An output of the wrong width does not stop the load. It is noticed only when detect runs the
    // model and checks the shape, so callers must handle an error from a backend that loaded.
    auto wide = load_yolox("yolox_wide.onnx");
    ASSERT_TRUE(wide) << wide.error();
    auto shape = wide->detect(solid_frame(64, 64, 0, 0, 0));
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(), "模型输出形状不符：[1, 4, 86]（期望 [1,N,85]）");

    auto fails = load_yolox("fails_forward.onnx");
    ASSERT_FALSE(fails);
    EXPECT_TRUE(fails.error().starts_with("模型优化失败：")) << fails.error();
    // Being longer than the prefix shows that a reason follows it, without tying the case to the
    // engine's wording.
    EXPECT_GT(fails.error().size(), std::string("模型优化失败：").size());

    auto garbage = YoloxBackend::load_sized("not a model", 416, "x");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("模型解析失败：")) << garbage.error();

    auto ok = load_yolox("yolox_rows.onnx");
    ASSERT_TRUE(ok);
    auto torn = solid_frame(16, 16, 0, 0, 0);
    // One byte short of 16 * 16 * 3 = 768. The size is checked before the pixels are used, since
    // preprocessing would otherwise read past the buffer.
    torn.rgb.pop_back();
    auto mismatch = ok->detect(torn);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "推理失败：帧数据与尺寸不符");
}

TEST(YoloxThroughOpenCV, LoadsTheBytesThatWereVerifiedNotTheFileAsItIsNow) {
    const auto& models = onnx_models();
    test::TempDir dir;
    test::ScopedEnv env("VISION_MODEL_DIR", dir.path().string());
    const auto file = dir.path() / "yolox_nano.onnx";
    std::filesystem::copy_file(models.path("yolox_rows.onnx"), file);
    // The pin carries the digest of yolox_rows.onnx under the name yolox_nano, so the check passes
    // for the file copied first and would refuse the one swapped in.
    const std::vector<ModelPin> pins{{"yolox_nano", models.digests.at("yolox_rows.onnx")}};
    auto verified = verified_model("yolox_nano", pins);
    ASSERT_TRUE(verified);
    // Another model swapped in between the check and the load.
    std::filesystem::copy_file(models.path("yolox_wide.onnx"), file,
                               std::filesystem::copy_options::overwrite_existing);
    // The load takes the bytes held in memory, not the path. Opening the file again here would
    // load the wide model, whose detect fails on its output shape instead of giving four objects.
    auto backend = YoloxBackend::load_sized(verified->bytes, 416, "yolox_nano_opencv");
    ASSERT_TRUE(backend) << backend.error();
    auto out = backend->detect(solid_frame(416, 416, 0, 0, 0));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), 4u) << "the verified rows, not the swapped model's";
}

TEST(YoloxThroughOpenCV, CellMeansShowThePadRows) {
    auto model = onnx_engine::Model::parse(onnx_models().bytes("cell_means.onnx"));
    ASSERT_TRUE(model) << model.error();
    // The input shape is fixed before the run and must match the tensor passed in below.
    ASSERT_TRUE(model->declare_input(0, onnx_engine::ElementType::Float32, {1, 3, 416, 416}));
    const auto lb = yolox_letterbox(solid_frame(1920, 1080, 204, 102, 51), 416);
    std::vector<onnx_engine::Tensor> in{
        {onnx_engine::ElementType::Float32, {1, 3, 416, 416}, lb.tensor, {}}};
    auto out = model->run(in);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 1u);
    auto cells = (*out)[0].f32();
    ASSERT_TRUE(cells) << cells.error();
    // One value per colour for each 8 x 8 cell: 416 / 8 = 52 cells a side, so 52 * 52 = 2704 rows
    // of 3.
    ASSERT_EQ((*out)[0].shape(), (std::vector<std::size_t>{1, 2704, 3}));
    const float pad = 114.0f / 255.0f;
    // The scaled frame is 234 rows high, which is 29 whole cells and two rows more. Cell row 29 is
    // therefore the only mixed one, about (1.6 + 2.68) / 8 = 0.535 in the first colour, and a
    // frame edge off by a single row would change it.
    for (std::size_t cy = 0; cy < 52; ++cy) {
        const float* cell = cells->data() + cy * 52 * 3;  // the row's first cell
        if (cy >= 30) {                                   // canvas rows 240..415
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(cell[c], pad, 1e-6) << "cell row " << cy;
        } else if (cy < 29) {  // canvas rows 0..231
            EXPECT_NEAR(cell[0], 0.8f, 1e-6) << "cell row " << cy;
            EXPECT_NEAR(cell[2], 0.2f, 1e-6) << "cell row " << cy;
        } else {  // rows 232..239: two frame rows, six pad rows
            EXPECT_NEAR(cell[0], (2 * 0.8f + 6 * pad) / 8, 1e-6);
        }
    }
}

// Takes the configuration by value and moves it on, so a case can alter its own copy without
// touching the table entry.
Result<OnnxDetBackend> load_onnx(const std::string& file, OnnxDetConfig c) {
    return OnnxDetBackend::load(onnx_models().bytes(file), std::move(c));
}

TEST(OnnxThroughOpenCV, PicoDetLevels) {
    auto backend = load_onnx("picodet_rows.onnx", *onnx_model_config("picodet_s"));
    ASSERT_TRUE(backend) << backend.error();
    auto out = backend->detect(solid_frame(640, 480, 1, 2, 3));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].label, "person");
    EXPECT_FLOAT_EQ((*out)[0].score, 0.9f);
    // Both axes are divided by the 416 input size although the frame is 640 x 480, so the result
    // is a fraction of the frame and needs no knowledge of its shape.
    EXPECT_NEAR((*out)[0].bbox[2], 32.0f / 416, 1e-6);
    EXPECT_EQ((*out)[1].label, "car");
    // Centre (24, 24) at stride 16: left and top one bin, right and bottom two.
    const std::array<float, 4> car{8.0f / 416, 8.0f / 416, 56.0f / 416, 56.0f / 416};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*out)[1].bbox[k], car[k], 1e-5) << k;

    auto seven = load_onnx("picodet_seven.onnx", *onnx_model_config("picodet_s"));
    ASSERT_TRUE(seven) << seven.error();
    // Having too few outputs passes the load and is reported by detect, which names the count it
    // needs and the count it got.
    auto short_out = seven->detect(solid_frame(8, 8, 0, 0, 0));
    ASSERT_FALSE(short_out);
    EXPECT_EQ(short_out.error(), "PicoDet 输出不足 8 张量：实得 7");

    // A distance map that does not read as float32 is named by its level.
    auto int_dist = load_onnx("picodet_int_dist.onnx", *onnx_model_config("picodet_s"));
    ASSERT_TRUE(int_dist) << int_dist.error();
    auto unread = int_dist->detect(solid_frame(8, 8, 0, 0, 0));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "PicoDet bbox 输出 1 读取失败：element type is int64, not float32");
}

TEST(OnnxThroughOpenCV, PpYoloeRowsShapesAndMissingOutputs) {
    auto backend = load_onnx("ppyoloe_rows.onnx", *onnx_model_config("ppyoloe_plus_s"));
    ASSERT_TRUE(backend) << backend.error();
    auto out = backend->detect(solid_frame(320, 200, 9, 9, 9));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].label, "person");
    EXPECT_EQ((*out)[0].bbox, (std::array<float, 4>{0.1f, 0.05f, 0.5f, 0.25f}));
    EXPECT_EQ((*out)[1].label, "car");
    EXPECT_EQ((*out)[1].bbox, (std::array<float, 4>{0.0f, 0.0078125f, 1.0f, 0.46875f}));

    auto wide = load_onnx("ppyoloe_wide.onnx", *onnx_model_config("ppyoloe_plus_s"));
    ASSERT_TRUE(wide) << wide.error();
    auto shape = wide->detect(solid_frame(8, 8, 0, 0, 0));
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(), "PP-YOLOE+ 输出形状不符：[1, 8400, 85]（期望 [1,N,84]）");

    // The model file is the one that worked above; only the head's setting differs. The load
    // accepts it, and the failure appears when detect reads the outputs.
    auto c = *onnx_model_config("ppyoloe_plus_s");
    c.head = PpYoloe{3};
    auto missing = load_onnx("ppyoloe_rows.onnx", c);
    ASSERT_TRUE(missing);
    auto read = missing->detect(solid_frame(8, 8, 0, 0, 0));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("输出读取失败：")) << read.error();

    auto torn = solid_frame(8, 8, 0, 0, 0);
    // The pixel buffer still holds 8 * 8 * 3 = 192 bytes while the stated size now needs 216, so
    // this mismatch comes from the header rather than from lost data.
    torn.width = 9;
    EXPECT_EQ(backend->detect(torn).error(), "推理失败：帧数据与尺寸不符");

    // A second input the model does not have.
    auto extra = *onnx_model_config("ppyoloe_plus_s");
    // The extra input is declared while loading, so a configuration that does not fit the model is
    // refused there and never reaches detect.
    extra.extra_input = ExtraInput::ScaleFactor;
    auto no_second = load_onnx("ppyoloe_rows.onnx", extra);
    ASSERT_FALSE(no_second);
    EXPECT_TRUE(no_second.error().starts_with("scale_factor 输入声明失败：")) << no_second.error();
}

// The process-wide caches: every model verified and loaded (or refused) once,
// whatever the number of first callers. The pins freeze at their first use
// and the caches keep what they found for the process's life, so the case
// runs in a process of its own, where no case built a detector or asked for
// a backend before it.
TEST(VisionRegistries, EachModelLoadsOnceOrFailsOnceUnderRacingThreads) {
    // GoogleTest skips names that start with DISABLED_ in an ordinary run, so the real case runs
    // only through this wrapper, which asks for it by its full name.
    test::run_case_alone(
        "DISABLED_VisionRegistriesAlone.EachModelLoadsOnceOrFailsOnceUnderRacingThreads");
}

TEST(DISABLED_VisionRegistriesAlone, EachModelLoadsOnceOrFailsOnceUnderRacingThreads) {
    const auto& models = onnx_models();
    test::TempDir dir;
    // Gives each generated model the file name under which the table looks for it, so the
    // registries find these files by their usual route.
    auto copy = [&](const std::string& from, const std::string& to) {
        std::filesystem::copy_file(models.path(from), dir.path() / to);
    };
    copy("yolox_rows.onnx", "yolox_nano.onnx");
    copy("yolox_s_rows.onnx", "yolox_s.onnx");
    copy("fails_forward.onnx", "yolox_m.onnx");
    copy("picodet_rows.onnx", "picodet_s_416_coco_lcnet_nopost.onnx");
    copy("ppyoloe_rows.onnx", "ppyoloe_plus_s_nopost.onnx");
    auto pins = compiled_pins();
    // Changes the digest of an entry already present. An unknown name changes nothing, and models
    // not mentioned keep their compiled pin.
    auto pin = [&](const std::string& name, const std::string& digest) {
        for (auto& p : pins)
            if (p.name == name) p.sha256 = digest;
    };
    pin("yolox_nano", models.digests.at("yolox_rows.onnx"));
    pin("yolox_s", models.digests.at("yolox_rows.onnx"));  // the file is another build
    // This digest matches its file, so yolox_m passes the check and fails later, in the load.
    // Together with yolox_s it covers both ways a model can be refused.
    pin("yolox_m", models.digests.at("fails_forward.onnx"));
    pin("picodet_s", models.digests.at("picodet_rows.onnx"));
    pin("ppyoloe_plus_s", models.digests.at("ppyoloe_rows.onnx"));
    // Installing must come before any lookup, because the first use freezes the pins. The second
    // call shows that a late change is refused and reported, not silently applied.
    ASSERT_TRUE(install_model_pins(pins)) << "the first use in this process";
    EXPECT_FALSE(install_model_pins({})) << "frozen after the first use";
    // Set before the threads start: the environment belongs to the whole process, and changing it
    // while other threads read it would be a data race.
    test::ScopedEnv env("VISION_MODEL_DIR", dir.path().string());
    test::LogCapture log;

    constexpr int kThreads = 8;
    const char* names[] = {"yolox_nano", "yolox_s", "yolox_m", "picodet_s", "ppyoloe_plus_s"};
    // One slot per thread, sized up front, so each thread appends only to its own inner vector and
    // no lock is needed. The joins below make the results visible to the main thread.
    std::vector<std::vector<std::string>> got(kThreads);
    // Holds the threads until all eight have started, so that their first calls collide. Without
    // it the early threads could fill the caches before the others begin.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto d = default_backend();
            got[i].push_back(d ? d->backend_name() : "-");
            for (const char* name : names) {
                auto b = std::string(name).starts_with("yolox") ? yolox_backend_for(name)
                                                                : onnx_backend_for(name);
                got[i].push_back(b ? b->backend_name() : "-");
            }
        });
    for (auto& t : threads) t.join();
    // The first entry is the default backend, here yolox_nano; the rest follow the order of names.
    // The digest mismatch and the failed load both look like "-" to a caller, and only the log
    // tells them apart.
    const std::vector<std::string> expected = {
        "yolox_nano_opencv", "yolox_nano_opencv",    "-", "-",
        "picodet_s_opencv",  "ppyoloe_plus_s_opencv"};
    for (const auto& g : got) EXPECT_EQ(g, expected);
    // All eight threads asked for yolox_s, yet one warning was written, so a refusal is remembered
    // just as a success is. The total of two lines also rules out repeats under another wording.
    EXPECT_EQ(log.count("vision: yolox_s.onnx 哈希与钉版不符，拒载"), 1u);
    EXPECT_EQ(log.count("vision: yolox_m 模型加载失败：模型优化失败："), 1u);
    EXPECT_EQ(log.lines().size(), 2u) << ::testing::PrintToString(log.lines());

    // Later calls: the same answers without touching the folder again.
    std::filesystem::remove_all(dir.path() / "yolox_nano.onnx");
    EXPECT_TRUE(yolox_backend_for("yolox_nano"));
    EXPECT_FALSE(yolox_backend_for("yolox_s"));
    // Asking for an unknown name, or for a YOLOX model through the other registry, gives nothing
    // and writes nothing, as the unchanged line count at the end confirms.
    EXPECT_FALSE(yolox_backend_for("yolox_x")) << "not in the table";
    EXPECT_FALSE(onnx_backend_for("yolox_s")) << "not an ONNX backend model";
    auto shared = onnx_backend_for("ppyoloe_plus_s");
    ASSERT_TRUE(shared);
    // Runs the cached backend once more to show that it still works after eight threads have
    // obtained it, and is not just a pointer that compares as present.
    auto objects = shared->detect(solid_frame(32, 32, 0, 0, 0));
    ASSERT_TRUE(objects) << objects.error();
    EXPECT_EQ(objects->size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(BreakableLockTest, AnExceptionBreaksTheLockForGood) {
    BreakableLock<int> lock(1);
    // The callable's result comes back in an optional. An exception does not leave with(); it
    // turns into nullopt and marks the lock as broken, because the guarded value may have been
    // left half changed. The third call throws nothing and is refused all the same.
    EXPECT_EQ(lock.with([](int& v) { return ++v; }), 2);
    EXPECT_EQ(lock.with([](int&) -> int { throw std::runtime_error("inside"); }), std::nullopt);
    EXPECT_EQ(lock.with([](int& v) { return v; }), std::nullopt) << "every later holder is refused";
}

}  // namespace
}  // namespace plenwarth::vision

namespace plenwarth::vision {
namespace {

TEST(VisionProbe, OneJsonLinePerFrameWithThePinGivenOnTheCommandLine) {
    const auto& models = onnx_models();
    test::TempDir dir;
    std::filesystem::copy_file(models.path("yolox_rows.onnx"), dir.path() / "yolox_nano.onnx");
    // At 416 x 416 the picture already has the input size, so no scaling comes between the file
    // and the scripted rows.
    const auto frame = test::ffmpeg_picture("probe.jpg", {}, "416x416");
    ASSERT_FALSE(frame.empty());
    const auto jpg = dir.path() / "frame.jpg";
    std::ofstream(jpg, std::ios::binary) << frame;
    const auto not_jpeg = models.path("cell_means.onnx");
    const std::string probe = (test::binary_dir() / "app/plenwarth_vision_probe").string();
    struct Row {
        const char* why;
        // Each expected JSON line leaves out the objects field, which is checked separately below.
        // One line is expected per frame argument, in the order given.
        std::vector<std::string> args;
        int exit_code;
        std::vector<nlohmann::json> lines;
    };
    // In the first row one frame succeeds and one fails, and the exit code is still 1, so a single
    // bad frame marks the whole run. The second row gives no --pin, so the compiled digest applies
    // and the same model file is refused.
    const std::vector<Row> rows = {
        {"pinned: objects, then the decoder's error",
         {"--pin", "yolox_nano=" + models.digests.at("yolox_rows.onnx"), jpg.string(),
          not_jpeg.string()},
         1,
         {{{"backend", "yolox_nano_opencv"}, {"frame", jpg.string()}},
          {{"error", "JPEG 解码失败：Not a JPEG file: starts with 0x08 0x07"},
           {"frame", not_jpeg.string()}}}},
        {"the stock pin matches no file",
         {jpg.string()},
         1,
         {{{"error", "backend_unavailable"}, {"frame", jpg.string()}}}},
    };
    for (const auto& row : rows) {
        ProcessOptions opts;
        opts.argv = {probe, "detect", "--backend", "yolox_nano"};
        opts.argv.insert(opts.argv.end(), row.args.begin(), row.args.end());
        // The child process needs its own model directory setting. The sanitizer option turns off
        // leak reports at exit, which in a build with AddressSanitizer could replace the exit code
        // under test.
        opts.env_set = {{"VISION_MODEL_DIR", dir.path().string()},
                        {"ASAN_OPTIONS", "detect_leaks=0"}};
        opts.timeout = std::chrono::seconds{120};
        auto run = run_process(opts);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, row.exit_code) << row.why << ": " << run->err;
        std::istringstream out(run->out);
        std::string line;
        std::size_t n = 0;
        while (std::getline(out, line) && n < 10) {
            ASSERT_LT(n, row.lines.size()) << row.why << ": " << line;
            // Parsing without exceptions yields a discarded value on bad input, so the assertion
            // can print the offending line.
            auto got = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(got.is_discarded()) << line;
            // The contains check comes first because operator[] on a non-const object inserts a
            // missing key as null. The field is then erased so that the remaining keys can be
            // compared exactly, and an unexpected key fails.
            auto objects = got.contains("objects") ? got["objects"] : nlohmann::json();
            got.erase("objects");
            EXPECT_EQ(got, row.lines[n]) << row.why;
            // Only a successful line names a backend. It must carry the same four scripted objects
            // as the direct detect case, best score first.
            if (row.lines[n].contains("backend")) {
                ASSERT_EQ(objects.size(), 4u) << line;
                EXPECT_EQ(objects[0]["label"], "person");
                // Reading the number back as float undoes the widening to double in the JSON text,
                // so the comparison with 0.7f can be exact.
                EXPECT_EQ(objects[0]["score"].get<float>(), 0.7f);
            }
            ++n;
        }
        // Catches a probe that stops early, which the checks inside the loop cannot notice.
        EXPECT_EQ(n, row.lines.size()) << row.why;
    }
}

}  // namespace
}  // namespace plenwarth::vision
