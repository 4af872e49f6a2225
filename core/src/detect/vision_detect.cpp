/*
 * Turns camera frames into labelled object boxes with YOLOX models, and gives the detectors their
 * table, parameter helpers and schema builders. A frame is letterboxed onto a square canvas, run
 * through the model, decoded cell by cell into scored candidates, then sorted, thinned per class
 * and returned as fractions of the frame. The scale picked by the letterbox must reach the
 * decoder, because it maps canvas pixels back to the frame. Loaded models sit in function-local
 * statics and are handed out through light wrappers around a locked model.
 */
#include "detect/vision_detect.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/jpeg.hpp"
#include "detect/onnx_engine.hpp"
#include "detect/vision_detectors_counting.hpp"
#include "detect/vision_detectors_health.hpp"
#include "detect/vision_detectors_ops.hpp"
#include "detect/vision_detectors_pack_count.hpp"
#include "detect/vision_detectors_tracking.hpp"

namespace plenwarth::vision {

// ---- Frames ------------------------------------------------------------------

std::string FrameImage::luma() const {
    // A trailing partial triple is dropped by the integer division, so the loop never reads past
    // the buffer.
    std::string out(rgb.size() / 3, '\0');
    // Read as unsigned, because a plain char may be signed and bytes above 127 would then enter
    // the sum as negative numbers. The weights add up to 256, so white (255, 255, 255) gives
    // exactly 255 after the shift.
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data());
    for (std::size_t i = 0; i < out.size(); ++i, p += 3)
        out[i] = char((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    return out;
}

bool FrameImage::well_formed() const {
    // Widening before the multiplication matters: in 32 bits a 65536 x 65536 frame would wrap to 0
    // and match an empty buffer.
    return width > 0 && height > 0 && rgb.size() == std::uint64_t(width) * height * 3;
}

Result<FrameImage> decode_jpeg(std::string_view bytes, UtcTime captured_at) {
    auto picture = decode_jpeg_rgb(bytes);
    if (!picture) return std::unexpected(picture.error());
    return FrameImage{std::move(picture->rgb), picture->width, picture->height, captured_at};
}

// ---- Detectors ----------------------------------------------------------------

namespace {

// Gives the detectors' static build functions the one signature a table row can point to. The pack
// row uses a captureless lambda instead, because its build takes an argument.
template <class D>
std::unique_ptr<Detector> make() {
    return D::build();
}

// The detectors' rows, in catalogue order. Codes are unique, so looking a code
// up row by row finds the same builder as trying the modules' builders in
// their own order (occlusion, offline, door and intrusion, zones, flow, pack).
constexpr std::array kDetectors{
    DetectorEntry{&OfflineDetector::registration_ref, &make<OfflineDetector>},
    DetectorEntry{&OcclusionDetector::registration_ref, &make<OcclusionDetector>},
    DetectorEntry{&DoorDetector::registration_ref, &make<DoorDetector>},
    DetectorEntry{&IntrusionDetector::registration_ref, &make<IntrusionDetector>},
    DetectorEntry{&ZoneActivityDetector::registration_ref, &make<ZoneActivityDetector>},
    DetectorEntry{&VehiclePresenceDetector::registration_ref, &make<VehiclePresenceDetector>},
    DetectorEntry{&FlowCountingDetector::registration_ref, &make<FlowCountingDetector>},
    DetectorEntry{&PackPieceCountDetector::reg,
                  [] { return PackPieceCountDetector::build("pack_piece_count"); }},
};

}  // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<const DetectorEntry> detector_table() { return kDetectors; }

std::vector<std::reference_wrapper<const DetectorRegistration>> detector_registrations() {
    std::vector<std::reference_wrapper<const DetectorRegistration>> out;
    for (const auto& row : detector_table()) out.emplace_back(row.registration());
    return out;
}

// Rows are tried in order, and each row passed on the way has its registration built if it was not
// yet. Callers must test for null, the answer to an unknown code.
std::unique_ptr<Detector> build_detector(std::string_view code) {
    for (const auto& row : detector_table())
        if (row.registration().code == code) return row.build();
    return nullptr;
}

// The merge is one level deep: a nested object in params replaces the default one whole. Defaults
// {"a": 1, "b": {"x": 1, "y": 2}} with params {"b": {"x": 5}} give {"a": 1, "b": {"x": 5}}, and y
// is gone.
nlohmann::json merged_params(const DetectorRegistration& registration,
                             const nlohmann::json& params) {
    nlohmann::json out = registration.default_params;
    if (out.is_object() && params.is_object())
        for (const auto& [key, value] : params.items()) out[key] = value;
    return out;
}

// ---- What the detectors share -------------------------------------------------

double whole_seconds(UtcTime t) {
    // Floor rounds towards the past even before the epoch: half a second before it gives -1, where
    // a plain duration cast would give 0.
    return double(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Requires lo <= hi, as std::clamp does. With bounds 0 and 10, the number 12 gives 10, while the
// string "12" or true gives the fallback. The fallback itself is returned unclamped.
double clamped_number(const nlohmann::json& params, std::string_view key, double lo, double hi,
                      double fallback) {
    if (!params.is_object()) return fallback;
    const auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    // Must come before the clamp, which would turn infinity into a bound and let NaN through.
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

std::vector<Observation> inactive_all(const DetectorRegistration& registration,
                                      const nlohmann::json& detail) {
    std::vector<Observation> out;
    // The empty braces leave the confidence unset, which differs from a confidence of 0.
    for (const auto& type : registration.event_types) out.push_back({type, "", {}, detail, false});
    return out;
}

// The double braces matter: nlohmann reads a list made up of pairs that start with a string as an
// object, not as an array.
nlohmann::json reason_detail(std::string_view reason) { return {{"reason", reason}}; }

nlohmann::json backend_error_detail(std::string_view error) {
    return {{"error", error}, {"reason", "backend_error"}};
}

nlohmann::json schema_number(double minimum, double maximum, double fallback,
                             std::string_view title) {
    return {{"type", "number"},
            {"minimum", minimum},
            {"maximum", maximum},
            {"default", fallback},
            {"title", title}};
}

nlohmann::json schema_integer(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t fallback,
                              std::string_view title) {
    return {{"type", "integer"},
            {"minimum", minimum},
            {"maximum", maximum},
            {"default", fallback},
            {"title", title}};
}

nlohmann::json schema_plain(std::string_view type, std::string_view title,
                            const nlohmann::json& fallback) {
    nlohmann::json out{{"type", type}, {"title", title}};
    // Null stands for no default, so a default of null cannot be expressed, while false, 0 and an
    // empty string are still written.
    if (!fallback.is_null()) out["default"] = fallback;
    return out;
}

// No member is listed as required, in keeping with merged_params, which takes absent ones from the
// defaults.
nlohmann::json params_schema(nlohmann::json properties) {
    return {{"type", "object"}, {"properties", std::move(properties)}};
}

// ---- Object backends -------------------------------------------------------------

const std::array<std::string_view, 80> kCocoLabels{
    "person",        "bicycle",      "car",
    "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",
    "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",
    "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",
    "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",
    "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",
    "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket",
    "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",
    "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",
    "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",
    "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",
    "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",
    "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",
    "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

// The position in the table is the class index the decoder finds, so the order of the names must
// not change: 0 is person, 2 is car, and 80 gives an empty view.
std::string_view coco_label(std::size_t index) {
    return index < kCocoLabels.size() ? kCocoLabels[index] : std::string_view{};
}

// The argument order matters: std::max returns its first argument when the comparison fails, so
// with v first a NaN would pass through.
float clamp_unit(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Scores must not be NaN, or the comparison is no valid ordering. add_yolox_candidate keeps to
// this, since a NaN never wins its search for the best class.
void sort_by_score(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

namespace {
float area(const std::array<float, 4>& b) {
    // Each side is floored at 0 on its own, otherwise a box inverted on both axes would multiply
    // two negative sides into a positive area.
    return std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
}
}  // namespace

// The input must be sorted highest score first, because the first box met wins. At a limit of
// 0.45, boxes (0, 0, 0.4, 0.4) and (0.1, 0, 0.5, 0.4) share 0.12 of a union of 0.20, an IoU of
// 0.6, so the second one goes. If their classes differ, both stay.
std::vector<Candidate> suppress_per_class(const std::vector<Candidate>& sorted, float iou_limit) {
    // A candidate meets only the kept ones of its own class: each class keeps
    // its boxes (and their areas) apart, so a dense output of thousands of
    // candidates over 80 classes costs about 1/80 of comparing with them all.
    struct KeptBox {
        std::array<float, 4> box;
        float area;
    };
    std::unordered_map<std::size_t, std::vector<KeptBox>> by_class;
    std::vector<Candidate> kept;
    for (const auto& c : sorted) {
        // The first candidate of a class creates an empty list here, so it is kept without any
        // comparison.
        auto& same = by_class[c.cls];
        const float c_area = area(c.box);
        bool drop = false;
        for (const auto& k : same) {
            const float iw =
                std::max(0.0f, std::min(k.box[2], c.box[2]) - std::max(k.box[0], c.box[0]));
            const float ih =
                std::max(0.0f, std::min(k.box[3], c.box[3]) - std::max(k.box[1], c.box[1]));
            const float inter = iw * ih;
            const float uni = k.area + c_area - inter;
            // An overlap exactly at the limit keeps both boxes. The union is tested first to avoid
            // dividing 0 by 0 when both boxes are flat, as boxes wholly outside the frame become
            // once clamped to its edge.
            if (uni > 0.0f && inter / uni > iou_limit) {
                drop = true;
                break;
            }
        }
        if (drop) continue;
        same.push_back({c.box, c_area});
        kept.push_back(c);
    }
    return kept;
}

// Order and count are preserved: a class index beyond the table yields an object with an empty
// label, not a missing one.
std::vector<DetectedObject> to_objects(const std::vector<Candidate>& candidates) {
    std::vector<DetectedObject> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates)
        out.push_back({std::string(coco_label(c.cls)), c.score, c.box});
    return out;
}

std::string shape_text(std::span<const std::size_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// ---- YOLOX -------------------------------------------------------------------------

Letterbox yolox_letterbox(const FrameImage& frame, std::size_t size) {
    Letterbox lb;
    const std::size_t plane = size * size;
    const float pad = float(114.0 / 255.0);
    // A frame that cannot be read gives a canvas of padding only, with r left at 1 and nw and nh
    // at 0. The tensor still has the full size the model expects.
    if (!frame.well_formed() || size == 0) {
        lb.tensor.assign(3 * plane, pad);
        return lb;
    }
    const double w = frame.width, h = frame.height, s = double(size);
    // The smaller ratio makes the whole frame fit. A 1280 x 720 frame on a 640 canvas gives r =
    // 0.5, nw = 640 and nh = 360, which leaves rows 360 to 639 as padding.
    lb.r = std::min(s / w, s / h);
    // At least one pixel survives on each axis: a 10000 x 1 frame at size 416 has a scaled height
    // of about 0.04, which would otherwise floor to 0.
    lb.nw = std::uint32_t(std::max(std::floor(w * lb.r), 1.0));
    lb.nh = std::uint32_t(std::max(std::floor(h * lb.r), 1.0));
    // The loops and fills below use these as bounds, so capping them at size keeps each write
    // inside its plane.
    const auto nw = std::min<std::size_t>(lb.nw, size), nh = std::min<std::size_t>(lb.nh, size);
    // The source column of each canvas column is the same in every row, so it is worked out once.
    // With r = 0.5, columns 0, 1, 2 read source columns 0, 2, 4. The cap guards against rounding
    // past the last column.
    std::vector<std::size_t> cols(nw);
    for (std::size_t x = 0; x < nw; ++x)
        cols[x] = std::min<std::size_t>(std::size_t(std::floor(double(x) / lb.r)), frame.width - 1);
    // Built once, on the first call, so that the pixel loop does a table lookup instead of a
    // division per byte.
    static const auto unit = [] {
        std::array<float, 256> out{};
        for (std::size_t v = 0; v < out.size(); ++v) out[v] = float(v) / 255.0f;
        return out;
    }();
    // Every value is written once: the scaled frame's pixels, then the pad
    // right of them and below them.
    lb.tensor.resize(3 * plane);
    // The frame interleaves R, G and B per pixel, while the model input has shape {1, 3, S, S},
    // one whole plane after another.
    float* const planes[3] = {lb.tensor.data(), lb.tensor.data() + plane,
                              lb.tensor.data() + 2 * plane};
    const auto* rgb = reinterpret_cast<const unsigned char*>(frame.rgb.data());
    for (std::size_t y = 0; y < nh; ++y) {
        const auto sy =
            std::min<std::size_t>(std::size_t(std::floor(double(y) / lb.r)), frame.height - 1);
        const auto* row = rgb + sy * frame.width * 3;
        float* const r_out = planes[0] + y * size;
        float* const g_out = planes[1] + y * size;
        float* const b_out = planes[2] + y * size;
        for (std::size_t x = 0; x < nw; ++x) {
            const auto* px = row + cols[x] * 3;
            r_out[x] = unit[px[0]];
            g_out[x] = unit[px[1]];
            b_out[x] = unit[px[2]];
        }
        for (auto* out : {r_out, g_out, b_out}) std::fill(out + nw, out + size, pad);
    }
    for (auto* p : planes) std::fill(p + nh * size, p + plane, pad);
    return lb;
}

namespace {

// Walks the grid cells of a YOLOX output (strides 8, 16, 32 over grids of
// size / stride) in row order, at most `rows` of them, calling
// `on(p, cx, cy, w, h)` with the row's values and its box in canvas pixels.
template <class F>
void for_each_grid_row(std::span<const float> values, std::size_t rows, std::size_t size, F&& on) {
    // Only complete rows of 85 values count, which keeps p[84] inside the span whatever row count
    // the caller gives.
    rows = std::min(rows, values.size() / 85);
    std::size_t next = 0;
    // The stride order must match the order of the model's rows. Size 416 gives grids of 52, 26
    // and 13 cells a side, so 2704 + 676 + 169 = 3549 rows, and row 2704 is the first cell of
    // stride 16.
    for (std::size_t stride : {8u, 16u, 32u}) {
        const std::size_t g = size / stride;
        const float s = float(stride);
        for (std::size_t gy = 0; gy < g; ++gy)
            for (std::size_t gx = 0; gx < g; ++gx) {
                if (next >= rows) return;
                const float* p = values.data() + next * 85;
                ++next;
                // Centres are offsets from the cell, and sizes are logarithms, both in units of
                // the stride. At stride 8, p[0] = 0.5 in column 10 gives a centre of 84 pixels,
                // and p[2] = 0 gives a width of 8.
                on(p, (p[0] + float(gx)) * s, (p[1] + float(gy)) * s, std::exp(p[2]) * s,
                   std::exp(p[3]) * s);
            }
    }
}

// The scales from canvas pixels to frame units.
struct YoloxScale {
    // Dividing by W r undoes the scaling and normalises in one step. No offset is subtracted,
    // because the frame sits in the top-left corner. For 1280 x 720 at r = 0.5 these are 640 and
    // 360, so canvas y = 180 maps to 0.5 even though the canvas is 640 high.
    double sx, sy;
    YoloxScale(double r, std::uint32_t width, std::uint32_t height)
        : sx(double(width) * r), sy(double(height) * r) {}
};

// Adds the row's candidate (p4 objectness, p5..p84 class probabilities) with
// its box centred at cx, cy when its best score reaches the threshold.
void add_yolox_candidate(std::vector<Candidate>& out, const float* p, float cx, float cy, float w,
                         float h, const YoloxScale& scale, float score_threshold) {
    const float o = p[4];
    // Leaves before the scan over 80 classes, which saves most of the work on rows without an
    // object.
    if (o <= 0.0f) return;
    float best = 0.0f;
    std::size_t cls = 0;
    for (std::size_t k = 0; k < 80; ++k) {
        const float score = p[5 + k] * o;
        // The strict comparison gives a tie to the lower class index and never accepts a NaN
        // score.
        if (score > best) {
            best = score;
            cls = k;
        }
    }
    // A score equal to the threshold passes. At 0.1, objectness 0.5 with class probability 0.6
    // gives 0.3 and stays, while 0.2 with 0.4 gives 0.08 and goes.
    if (best < score_threshold) return;
    const double sx = scale.sx, sy = scale.sy;
    // Centre and size become corners, each clamped so that a box reaching over the edge is cut at
    // the frame. With cx = 320, w = 64 and sx = 640, x runs from 0.45 to 0.55.
    out.push_back({cls,
                   best,
                   {clamp_unit(float((cx - w / 2) / sx)), clamp_unit(float((cy - h / 2) / sy)),
                    clamp_unit(float((cx + w / 2) / sx)), clamp_unit(float((cy + h / 2) / sy))}});
}

// Sorting has to come first, since suppression keeps whichever box it meets first. The caller's
// vector is reordered in place.
std::vector<DetectedObject> finish_yolox(std::vector<Candidate>& candidates) {
    sort_by_score(candidates);
    return to_objects(suppress_per_class(candidates, 0.45f));
}

}  // namespace

std::vector<YoloxRow> yolox_grid_rows(std::span<const float> values, std::size_t rows,
                                      std::size_t size) {
    std::vector<YoloxRow> out;
    for_each_grid_row(values, rows, size,
                      [&](const float* p, float cx, float cy, float w, float h) {
                          YoloxRow row;
                          // The whole row is copied, then its four raw box values are overwritten
                          // with decoded ones, so these rows must not go through the grid step
                          // again.
                          std::copy(p, p + 85, row.begin());
                          row[0] = cx;
                          row[1] = cy;
                          row[2] = w;
                          row[3] = h;
                          out.push_back(row);
                      });
    return out;
}

// The rows must come from yolox_grid_rows: their first four values are taken as canvas pixels, and
// the helper reads p only from index 4 on.
std::vector<DetectedObject> yolox_decode(std::span<const YoloxRow> rows, double r,
                                         std::uint32_t width, std::uint32_t height,
                                         float score_threshold) {
    std::vector<Candidate> candidates;
    const YoloxScale scale(r, width, height);
    for (const auto& p : rows)
        add_yolox_candidate(candidates, p.data(), p[0], p[1], p[2], p[3], scale, score_threshold);
    return finish_yolox(candidates);
}

// Here p still holds the raw box values, so the decoded box travels beside it as separate
// arguments. Sharing both helpers with the two-step route keeps the results the same.
std::vector<DetectedObject> yolox_decode_output(std::span<const float> values, std::size_t rows,
                                                std::size_t size, double r, std::uint32_t width,
                                                std::uint32_t height, float score_threshold) {
    std::vector<Candidate> candidates;
    const YoloxScale scale(r, width, height);
    for_each_grid_row(values, rows, size,
                      [&](const float* p, float cx, float cy, float w, float h) {
                          add_yolox_candidate(candidates, p, cx, cy, w, h, scale, score_threshold);
                      });
    return finish_yolox(candidates);
}

// Defined here so that the header needs no ONNX engine types.
struct YoloxBackend::Engine {
    onnx_engine::Model model;
};

YoloxBackend::YoloxBackend(std::unique_ptr<Engine> engine, std::size_t size, std::string name)
    : engine_(std::move(engine)), size_(size), name_(std::move(name)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr can only
// destroy Engine where its definition is known.
YoloxBackend::YoloxBackend(YoloxBackend&&) noexcept = default;
YoloxBackend& YoloxBackend::operator=(YoloxBackend&&) noexcept = default;
YoloxBackend::~YoloxBackend() = default;

Result<YoloxBackend> YoloxBackend::load_sized(std::string_view model_bytes, std::size_t size,
                                              std::string backend_name) {
    auto model = onnx_engine::Model::parse(model_bytes);
    if (!model) return fail("模型解析失败：" + model.error());
    const auto s = std::int64_t(size);
    // Fixes input 0 to a single image of the given size. detect builds its tensor with the same
    // shape from size_, so the two must agree.
    if (auto d = model->declare_input(0, onnx_engine::ElementType::Float32, {1, 3, s, s}); !d)
        return fail("模型输入声明失败：" + d.error());
    // The value passed is the one yolox_letterbox pads with.
    if (auto o = model->optimise(float(114.0 / 255.0)); !o)
        return fail("模型优化失败：" + o.error());
    return YoloxBackend(std::make_unique<Engine>(Engine{std::move(*model)}), size,
                        std::move(backend_name));
}

Result<std::vector<DetectedObject>> YoloxBackend::detect(const FrameImage& frame) {
    // Without this check a malformed frame would become a canvas of padding and could pass for a
    // scene without objects instead of an error.
    if (!frame.well_formed()) return fail(std::string(kFrameMismatch));
    auto lb = yolox_letterbox(frame, size_);
    const auto s = std::int64_t(size_);
    // Only the tensor is moved out of lb; lb.r is still needed for decoding below.
    onnx_engine::Tensor input{
        onnx_engine::ElementType::Float32, {1, 3, s, s}, std::move(lb.tensor), {}};
    auto outputs = engine_->model.run(std::span(&input, 1));
    if (!outputs) return fail("推理失败：" + outputs.error());
    if (outputs->empty()) return fail("输出读取失败：the model has no outputs");
    const auto& out = outputs->front();
    auto values = out.f32();
    if (!values) return fail("输出读取失败：" + values.error());
    const auto& shape = out.shape();
    // The decoder steps through the values 85 at a time, so any other row length would shift every
    // row after the first.
    if (shape.size() != 3 || shape[2] != 85)
        return fail("模型输出形状不符：" + shape_text(shape) + "（期望 [1,N,85]）");
    // The size and scale must be those of the letterbox above, or boxes land in the wrong place.
    // Objects scoring from 0.1 up are returned, so a caller that needs a stricter limit has to
    // filter them.
    return yolox_decode_output(*values, shape[1], size_, lb.r, frame.width, frame.height, 0.1f);
}

namespace {

using SharedSlot = std::shared_ptr<BreakableLock<YoloxBackend>>;

struct YoloxModel {
    std::string_view name;
    std::size_t size;
};
// default_backend takes the first row, so yolox_nano must stay there. The sizes are multiples of
// 32, so all three strides divide the canvas evenly.
constexpr std::array<YoloxModel, 3> kYoloxModels{{
    {"yolox_nano", 416},
    {"yolox_s", 640},
    {"yolox_m", 640},
}};

std::string yolox_name(std::string_view model) {
    return std::string(model) + "_" + std::string(kEngineWord);
}

// Verifies and loads one model; the load error (a verification failure has
// none: the store logs it) or the shared backend.
Result<SharedSlot> load_shared(const YoloxModel& m) {
    auto verified = verified_model(m.name, active_model_pins());
    // An empty slot inside a successful result makes both callers return no backend without
    // logging a second warning.
    if (!verified) return SharedSlot{};
    auto backend = YoloxBackend::load_sized(verified->bytes, m.size, yolox_name(m.name));
    if (!backend) return std::unexpected(backend.error());
    return std::make_shared<BreakableLock<YoloxBackend>>(std::move(*backend));
}

}  // namespace

std::unique_ptr<ObjectDetectorBackend> default_backend() {
    // Initialised by the first caller while concurrent callers wait. A null result is stored as
    // well, so a failed load is not tried again.
    static const SharedSlot instance = []() -> SharedSlot {
        // An exception leaving the initialiser would leave the static unset and make the next call
        // load again; catching it turns it into a remembered failure.
        try {
            auto slot = load_shared(kYoloxModels[0]);
            if (!slot) {
                spdlog::warn("vision: YOLOX 模型加载失败（闯入检测不可用）：{}", slot.error());
                return nullptr;
            }
            return *slot;
        } catch (const std::exception& e) {
            spdlog::warn("vision: YOLOX 模型加载失败（闯入检测不可用）：{}", e.what());
            return nullptr;
        }
    }();
    if (!instance) return nullptr;
    // Each call makes a new wrapper around the same model, so callers own their wrapper but take
    // turns on the lock.
    return std::make_unique<SharedYolox>(instance, yolox_name(kYoloxModels[0].name));
}

std::unique_ptr<ObjectDetectorBackend> yolox_backend_for(std::string_view model) {
    const auto it = std::find_if(kYoloxModels.begin(), kYoloxModels.end(),
                                 [&](const YoloxModel& m) { return m.name == model; });
    // Unknown names stop here, before the registry, so it only ever holds names from the table.
    if (it == kYoloxModels.end()) return nullptr;
    static ModelRegistry<YoloxBackend> registry;
    // The loader runs only for a name not yet in the registry, and under the registry's lock, so
    // requests for other models wait until it ends.
    auto slot = registry.get(it->name, [&]() -> SharedSlot {
        auto loaded = load_shared(*it);
        if (!loaded) spdlog::warn("vision: {} 模型加载失败：{}", it->name, loaded.error());
        // A failed load also becomes an empty slot, which the registry keeps, so later calls
        // return null without a new warning.
        return loaded ? *loaded : SharedSlot{};
    });
    if (!slot) return nullptr;
    return std::make_unique<SharedYolox>(slot, yolox_name(it->name));
}

}  // namespace plenwarth::vision
