#pragma once
// The output decoders of the ONNX detection backends: six head families turn
// a model's raw output tensors into DetectedObjects (COCO label, score, box
// x1, y1, x2, y2 normalised to 0..1).
//
// The decoders read borrowed, read-only strided views: element (i, j, k) lies
// at data[i * strides[0] + j * strides[1] + k * strides[2]], so tests build
// tensors by hand in any layout. Every decoder checks its views' extents first
// (rank, the sizes it reads, every addressed element inside the buffer): a
// short or mis-shaped output gives an empty list (or, for PicoDet, a skipped
// level) and never a read outside the buffer. None fails; they keep no state.
//
// Common rules: the class is chosen by scanning upward from a best score of 0
// (a strictly greater score replaces it: the lowest index wins ties, NaN never
// wins); a candidate is kept when its score is at least the threshold; each box
// coordinate is clamped (NaN becomes 0); the dense decoders sort stably by
// score and suppress per class above IoU 0.5.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detect/vision_detect.hpp"

namespace plenwarth::vision {

template <class T>
struct TensorView {
    const T* data = nullptr;
    std::size_t size = 0;  // elements in the buffer behind `data`
    std::vector<std::size_t> shape;
    std::vector<std::size_t> strides;  // in elements, one per dimension

    // A row-major view of `values` with `shape`.
    static TensorView contiguous(std::span<const T> values, std::vector<std::size_t> shape) {
        TensorView v{values.data(), values.size(), std::move(shape), {}};
        v.strides.assign(v.shape.size(), 1);
        for (std::size_t i = v.shape.size(); i-- > 1;) v.strides[i - 1] = v.strides[i] * v.shape[i];
        return v;
    }
    std::size_t rank() const { return shape.size(); }
    // The size of dimension i, 0 past the rank.
    std::size_t dim(std::size_t i) const { return i < shape.size() ? shape[i] : 0; }
    // Whether every element the shape addresses lies inside the buffer (a view
    // without elements is in bounds).
    bool in_bounds() const {
        if (strides.size() != shape.size()) return false;
        std::size_t last = 0;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 0) return true;
            std::size_t step = 0;
            if (__builtin_mul_overflow(shape[i] - 1, strides[i], &step) ||
                __builtin_add_overflow(last, step, &last))
                return false;
        }
        return data != nullptr && last < size;
    }
    T at(std::size_t i, std::size_t j) const { return data[i * strides[0] + j * strides[1]]; }
    T at(std::size_t i, std::size_t j, std::size_t k) const {
        return data[i * strides[0] + j * strides[1] + k * strides[2]];
    }
};
using F32View = TensorView<float>;
using I64View = TensorView<std::int64_t>;
using I32View = TensorView<std::int32_t>;

// [1, N, 84]: x1, y1, x2, y2 in input pixels, then 80 activated class scores.
std::vector<DetectedObject> ppyoloe_decode(const F32View& output, float width, float height,
                                           float threshold);

// [1, A, 80 + 4 (reg_max + 1)]: 80 activated class scores, then four blocks of
// distance logits (left, top, right, bottom) over the centre priors of every
// stride. A prior count other than A gives an empty list.
std::vector<DetectedObject> nanodet_decode(const F32View& output,
                                           std::span<const std::size_t> strides,
                                           std::size_t reg_max, float width, float height,
                                           float threshold);

// One level per stride (at most four): class map [1, n, 80], distance map
// [1, n, 4 (reg_max + 1)]. An inconsistent level is skipped with a warning
// ("PicoDet 第 {} 层跳层：…"); each level keeps its best 1000 candidates.
std::vector<DetectedObject> picodet_decode(std::span<const F32View> class_maps,
                                           std::span<const F32View> distance_maps,
                                           std::span<const std::size_t> strides,
                                           std::size_t reg_max, float width, float height,
                                           float threshold);

// boxes [1, Q, 4] (normalised centre, size), logits [1, Q, C > 90] over COCO
// category ids; query order, no suppression.
std::vector<DetectedObject> rfdetr_decode(const F32View& boxes, const F32View& logits,
                                          float threshold);

// rows [N, 6] (class, score, x1, y1, x2, y2 in frame pixels); the count's
// first element is the number of valid rows. A class that is negative, past
// 79 or not finite drops its row. Model order, no suppression.
std::vector<DetectedObject> paddle_nms_decode(const F32View& rows, const I32View& count,
                                              float frame_width, float frame_height,
                                              float threshold);

// labels [1, K], boxes [1, K, 4], scores [1, K]; box format 0: input pixels,
// 1: frame pixels, anything else: normalised centre and size. Model order.
std::vector<DetectedObject> topk_triples_decode(const I64View& labels, const F32View& boxes,
                                                const F32View& scores, std::uint8_t box_format,
                                                float width, float height, float frame_width,
                                                float frame_height, float threshold);

}  // namespace plenwarth::vision
