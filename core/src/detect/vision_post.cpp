/*
 * Turns raw detection tensors into labelled, normalised boxes, with one free function per output
 * layout. A decoder tests shapes and bounds before it reads a tensor, because TensorView::at
 * checks nothing itself. It then walks the rows, settles a class and score, drops what misses the
 * threshold and clamps the corners. The PP-YOLOE, NanoDet and PicoDet paths gather Candidates and
 * end in sorted_suppressed; the other three build DetectedObjects directly and keep the model's
 * order.
 */
#include "detect/vision_post.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace plenwarth::vision {

namespace {

// The best class of `count` scores read by `score(k)`: (class, score).
template <class F>
std::pair<std::size_t, float> choose_class(std::size_t count, F&& score) {
    // With no score above 0 the result is class 0 at 0.0, which passes only a threshold of 0 or
    // below.
    float best = 0.0f;
    std::size_t cls = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float s = score(k);
        if (s > best) {
            best = s;
            cls = k;
        }
    }
    return {cls, best};
}

// Corners are clamped one by one, so a box wholly outside the image is not removed but collapses:
// x1 = 1.2 and x2 = 1.4 both become 1.
std::array<float, 4> clamped(float x1, float y1, float x2, float y2) {
    return {clamp_unit(x1), clamp_unit(y1), clamp_unit(x2), clamp_unit(y2)};
}

// The three dense decoders end here. Sorting comes first so that suppression receives the
// candidates in score order.
std::vector<DetectedObject> sorted_suppressed(std::vector<Candidate> candidates) {
    sort_by_score(candidates);
    return to_objects(suppress_per_class(candidates, 0.5f));
}

// A size given as a float, as a whole number (0 for anything not positive);
// capped so that grid arithmetic cannot overflow.
std::size_t whole(float v) {
    // The negated comparison also catches NaN, which would pass a plain v <= 0 test and make the
    // cast undefined.
    if (!(v > 0.0f)) return 0;
    // Fractions are cut off, so 416.9 gives 416. With both sides at most 1e7, a grid has at most
    // 1e14 cells, which fits a 64-bit size.
    return std::size_t(std::min(v, 1.0e7f));
}

// Partial cells count as whole ones: 416 over 32 gives 13, 420 over 32 gives 14. b must not be 0,
// so callers reject a zero stride first.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Softmax expectation over the bin indices of one block, times the stride.
template <class F>
float distance(std::size_t bins, float stride, F&& logit) {
    // Subtracting the largest logit makes the biggest exponential exp(0) = 1, so large logits
    // cannot overflow the sum.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < bins; ++b) {
        const float x = logit(b);
        if (!std::isnan(x) && x > m) m = x;
    }
    float weighted = 0.0f, sum = 0.0f;
    for (std::size_t b = 0; b < bins; ++b) {
        const float e = std::exp(logit(b) - m);
        weighted += float(b) * e;
        sum += e;
    }
    // A NaN or infinite maximum turns the sum into NaN, and the negated test maps that to distance
    // 0. Otherwise, eight equal logits average to bin 28 / 8 = 3.5, which at stride 8 is 28
    // pixels.
    if (!(sum > 0.0f)) return 0.0f;
    return stride * weighted / sum;
}

// Whether a [1, rows, >= cols] view can be read at (0, 0..rows-1, 0..cols-1).
bool readable3(const F32View& v, std::size_t cols) {
    // The test on dimension 0 is needed because in_bounds accepts a view without elements, while
    // the decoders read batch index 0. Dimension 1 may be 0, as the row loops then do not run.
    return v.rank() == 3 && v.dim(0) >= 1 && v.dim(2) >= cols && v.in_bounds();
}

// The box around a centre prior from the four distances of a row.
template <class F>
Candidate prior_candidate(std::size_t cls, float score, float cx, float cy, float stride,
                          std::size_t reg_max, float w, float h, F&& logit_at) {
    // The four sides lie one after another in the row: with reg_max 7 each takes 8 columns, so the
    // right side starts at column 16. Left and top are subtracted from the centre, right and
    // bottom added.
    const std::size_t bins = reg_max + 1;
    std::array<float, 4> d{};
    for (std::size_t side = 0; side < 4; ++side)
        d[side] = distance(bins, stride, [&](std::size_t b) { return logit_at(side * bins + b); });
    return {cls, score,
            clamped((cx - d[0]) / w, (cy - d[1]) / h, (cx + d[2]) / w, (cy + d[3]) / h)};
}

// COCO category id (0..90) -> class index of the 80-class list; 255: none.
constexpr std::array<std::uint8_t, 91> coco_categories() {
    // `next` advances only on ids that are in use, so later classes close up over the gaps: id 11
    // gives 10, id 12 gives 255 and id 13 gives 11. The 91 ids less 11 gaps fill classes 0 to 79.
    std::array<std::uint8_t, 91> table{};
    constexpr std::array<int, 11> missing{0, 12, 26, 29, 30, 45, 66, 68, 69, 71, 83};
    std::uint8_t next = 0;
    for (int id = 0; id <= 90; ++id) {
        bool none = false;
        for (int m : missing) none = none || m == id;
        table[std::size_t(id)] = none ? 255 : next++;
    }
    return table;
}
constexpr auto kCocoCategories = coco_categories();
static_assert(kCocoCategories[1] == 0 && kCocoCategories[90] == 79 && kCocoCategories[12] == 255);

}  // namespace

std::vector<DetectedObject> ppyoloe_decode(const F32View& output, float width, float height,
                                           float threshold) {
    // Four corner columns and 80 scores make the 84; class k is therefore read from column 4 + k.
    if (!readable3(output, 84)) return {};
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < output.dim(1); ++i) {
        auto [cls, score] = choose_class(80, [&](std::size_t k) { return output.at(0, i, 4 + k); });
        if (!(score >= threshold)) continue;
        candidates.push_back({cls, score,
                              clamped(output.at(0, i, 0) / width, output.at(0, i, 1) / height,
                                      output.at(0, i, 2) / width, output.at(0, i, 3) / height)});
    }
    return sorted_suppressed(std::move(candidates));
}

std::vector<DetectedObject> nanodet_decode(const F32View& output,
                                           std::span<const std::size_t> strides,
                                           std::size_t reg_max, float width, float height,
                                           float threshold) {
    // For reg_max 7 this is 80 + 4 * 8 = 112 columns. A huge reg_max may wrap the sum, but the
    // next line tests reg_max first and then never uses it.
    const std::size_t cols_needed = 80 + 4 * (reg_max + 1);
    if (reg_max > 1024 || !readable3(output, cols_needed)) return {};
    const std::size_t w = whole(width), h = whole(height);
    // Counts the grid cells of all strides before any row is read. A 320 x 320 input with strides
    // 8, 16 and 32 needs 1600 + 400 + 100 = 2100 rows.
    std::size_t priors = 0;
    for (auto s : strides) {
        if (s == 0) return {};
        priors += ceil_div(w, s) * ceil_div(h, s);
    }
    if (priors != output.dim(1)) return {};
    std::vector<Candidate> candidates;
    // `row` runs on across the strides and is never reset, so the order of `strides` must match
    // the order of the model's rows. The equality test above keeps it inside the tensor.
    std::size_t row = 0;
    for (auto s : strides) {
        const std::size_t cols = ceil_div(w, s), rows = ceil_div(h, s);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c, ++row) {
                auto [cls, score] =
                    choose_class(80, [&](std::size_t k) { return output.at(0, row, k); });
                if (!(score >= threshold)) continue;
                const float sf = float(s);
                // The prior sits in the middle of its cell: column 0 at stride 8 has its centre at
                // x = 4.
                candidates.push_back(prior_candidate(
                    cls, score, (float(c) + 0.5f) * sf, (float(r) + 0.5f) * sf, sf, reg_max, width,
                    height, [&](std::size_t col) { return output.at(0, row, 80 + col); }));
            }
    }
    return sorted_suppressed(std::move(candidates));
}

std::vector<DetectedObject> picodet_decode(std::span<const F32View> class_maps,
                                           std::span<const F32View> distance_maps,
                                           std::span<const std::size_t> strides,
                                           std::size_t reg_max, float width, float height,
                                           float threshold) {
    if (reg_max > 1024) return {};
    // The shortest of the three lists decides, so a level without both maps or a stride is not
    // touched.
    const std::size_t levels =
        std::min({strides.size(), class_maps.size(), distance_maps.size(), std::size_t{4}});
    const std::size_t w = whole(width), h = whole(height);
    std::vector<Candidate> all;
    for (std::size_t k = 0; k < levels; ++k) {
        const auto& cls_map = class_maps[k];
        const auto& dist_map = distance_maps[k];
        const std::size_t s = strides[k];
        const std::size_t n = cls_map.rank() >= 2 ? cls_map.dim(1) : 0;
        const std::size_t m = dist_map.rank() >= 2 ? dist_map.dim(1) : 0;
        if (n == 0 || m != n) {
            spdlog::warn("PicoDet 第 {} 层跳层：cls/dist 行数不一致（n={}，dist 行数={}）", k, n,
                         m);
            continue;
        }
        // Must come before ceil_div, which would divide by zero.
        if (s == 0) continue;
        const std::size_t gw = ceil_div(w, s), gh = ceil_div(h, s);
        if (gw * gh != n) {
            spdlog::warn("PicoDet 第 {} 层跳层：网格数 {}×{}={} ≠ 行数 {}", k, gw, gh, gw * gh, n);
            continue;
        }
        // A map too narrow for its 80 classes or 4 (reg_max + 1) bins, or one
        // whose strides reach past its buffer, is skipped too.
        if (!readable3(cls_map, 80) || !readable3(dist_map, 4 * (reg_max + 1))) continue;
        std::vector<Candidate> level;
        const float sf = float(s);
        for (std::size_t j = 0; j < n; ++j) {
            auto [cls, score] =
                choose_class(80, [&](std::size_t c) { return cls_map.at(0, j, c); });
            if (!(score >= threshold)) continue;
            const float cx = (float(j % gw) + 0.5f) * sf, cy = (float(j / gw) + 0.5f) * sf;
            level.push_back(
                prior_candidate(cls, score, cx, cy, sf, reg_max, width, height,
                                [&](std::size_t col) { return dist_map.at(0, j, col); }));
        }
        // Sorted before the cut so that resize drops the lowest scores. The final sort is still
        // needed, because `all` is ordered only within each level.
        sort_by_score(level);
        if (level.size() > 1000) level.resize(1000);
        all.insert(all.end(), level.begin(), level.end());
    }
    return sorted_suppressed(std::move(all));
}

std::vector<DetectedObject> rfdetr_decode(const F32View& boxes, const F32View& logits,
                                          float threshold) {
    const std::size_t q_boxes = boxes.rank() >= 2 ? boxes.dim(1) : 0;
    if (logits.rank() < 3 || q_boxes == 0 || logits.dim(2) <= 90) return {};
    if (!readable3(boxes, 4) || !readable3(logits, 91)) return {};
    // Boxes and logits pair up by query index, so only queries present in both are read.
    const std::size_t queries = std::min(q_boxes, logits.dim(1));
    std::vector<DetectedObject> out;
    for (std::size_t q = 0; q < queries; ++q) {
        // Each category gets its own sigmoid, so scores do not sum to 1; a logit of 0 gives 0.5.
        auto [id, score] = choose_class(
            91, [&](std::size_t c) { return 1.0f / (1.0f + std::exp(-logits.at(0, q, c))); });
        if (!(score >= threshold)) continue;
        const auto cls = kCocoCategories[id];
        // The highest real class is 79, so this catches only the 255 marker. The query is dropped
        // when its best id is a gap; its second-best category is not tried.
        if (cls >= 128) continue;
        const float cx = boxes.at(0, q, 0), cy = boxes.at(0, q, 1);
        const float bw = boxes.at(0, q, 2), bh = boxes.at(0, q, 3);
        out.push_back({std::string(coco_label(cls)), score,
                       clamped(cx - bw * 0.5f, cy - bh * 0.5f, cx + bw * 0.5f, cy + bh * 0.5f)});
    }
    return out;
}

std::vector<DetectedObject> paddle_nms_decode(const F32View& rows, const I32View& count,
                                              float frame_width, float frame_height,
                                              float threshold) {
    if (rows.rank() != 2 || rows.dim(1) < 6 || !rows.in_bounds()) return {};
    // Stays 0 when the count cannot be read, so no row is then taken as valid.
    std::int64_t valid = 0;
    if (count.rank() >= 1 && count.dim(0) > 0 && count.in_bounds()) {
        bool any = true;
        // in_bounds also accepts a view with a zero dimension, which has no element 0 to read, so
        // every dimension must be positive.
        for (auto d : count.shape) any = any && d > 0;
        if (any) valid = std::max<std::int32_t>(count.data[0], 0);
    }
    // The model's count is capped by the rows that really exist.
    const auto n = std::min<std::size_t>(std::size_t(valid), rows.dim(0));
    std::vector<DetectedObject> out;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = rows.at(i, 0);
        // The range is tested before the cast below, because converting a NaN or out-of-range
        // float to an integer is undefined. Fractions are cut off: 2.7 would be class 2.
        if (!std::isfinite(v) || v < 0.0f || v >= 80.0f) continue;
        const float score = rows.at(i, 1);
        if (!(score >= threshold)) continue;
        out.push_back({std::string(coco_label(std::size_t(v))), score,
                       clamped(rows.at(i, 2) / frame_width, rows.at(i, 3) / frame_height,
                               rows.at(i, 4) / frame_width, rows.at(i, 5) / frame_height)});
    }
    return out;
}

std::vector<DetectedObject> topk_triples_decode(const I64View& labels, const F32View& boxes,
                                                const F32View& scores, std::uint8_t box_format,
                                                float width, float height, float frame_width,
                                                float frame_height, float threshold) {
    if (scores.rank() < 2 || scores.dim(1) == 0 || scores.dim(0) == 0 || !scores.in_bounds())
        return {};
    // The scores fix K; labels and boxes may hold more entries but not fewer, since all three are
    // read at the same k.
    const std::size_t k_all = scores.dim(1);
    if (labels.rank() < 2 || labels.dim(0) == 0 || labels.dim(1) < k_all || !labels.in_bounds())
        return {};
    if (!readable3(boxes, 4) || boxes.dim(1) < k_all) return {};
    std::vector<DetectedObject> out;
    for (std::size_t k = 0; k < k_all; ++k) {
        const float score = scores.at(0, k);
        if (!(score >= threshold)) continue;
        // The unsigned cast turns a negative label into a huge value (-1 becomes 2^64 - 1), so the
        // single test below rejects both ends.
        const auto label = std::uint64_t(labels.at(0, k));
        if (label > 79) continue;
        const float b0 = boxes.at(0, k, 0), b1 = boxes.at(0, k, 1);
        const float b2 = boxes.at(0, k, 2), b3 = boxes.at(0, k, 3);
        // In the first two formats b2 and b3 are the far corner; in the last they are width and
        // height around the centre (b0, b1).
        std::array<float, 4> box;
        if (box_format == 0)
            box = clamped(b0 / width, b1 / height, b2 / width, b3 / height);
        else if (box_format == 1)
            box = clamped(b0 / frame_width, b1 / frame_height, b2 / frame_width, b3 / frame_height);
        else
            box = clamped(b0 - b2 * 0.5f, b1 - b3 * 0.5f, b0 + b2 * 0.5f, b1 + b3 * 0.5f);
        out.push_back({std::string(coco_label(std::size_t(label))), score, box});
    }
    return out;
}

}  // namespace plenwarth::vision
