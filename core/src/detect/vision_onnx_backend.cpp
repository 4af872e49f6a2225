/*
 * Turns a frame into detected objects with an ONNX model. load parses the model bytes and fixes
 * the input shapes from an OnnxDetConfig; detect then resamples and normalises the frame through
 * sample_maps and onnx_image_tensor, runs the model and lets HeadDecoder pick the decoder for the
 * configured head. The inputs built in detect have to match those declared in load in order, type
 * and shape. onnx_backend_for keeps loaded models in one process-wide registry, and
 * detection_chain_for tries it ahead of the YOLOX backends. Failures in load and detect travel as
 * Result texts, while the two lookup functions return null.
 */
#include "detect/vision_onnx_backend.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <map>

#include "detect/onnx_engine.hpp"
#include "detect/vision_post.hpp"

namespace plenwarth::vision {

namespace {

// Settings common to the two built-in models; only id, square input size and head differ. Pixels
// go from 0..255 to 0..1 and then through the ImageNet mean and deviation in red, green, blue
// order: a red value of 255 becomes (1 - 0.485) / 0.229, about 2.25, and 0 becomes about -2.12.
OnnxDetConfig table_config(std::string model_id, std::size_t size, DetHead head) {
    OnnxDetConfig c;
    c.input_width = c.input_height = size;
    c.pixel_scale = 1.0f / 255.0f;
    c.mean = {0.485f, 0.456f, 0.406f};
    c.std = {0.229f, 0.224f, 0.225f};
    c.head = std::move(head);
    c.name = std::move(model_id) + "_" + std::string(kEngineWord);
    c.score_threshold = 0.1f;
    return c;
}

using Shape = std::vector<std::size_t>;

// Output `position` of a run, or "{prefix}output {position} missing: …".
Result<const onnx_engine::Output*> output_at(const std::vector<onnx_engine::Output>& outputs,
                                             std::size_t position) {
    if (position >= outputs.size())
        return fail("输出读取失败：output " + std::to_string(position) +
                    " missing: the model has " + std::to_string(outputs.size()));
    // Points into `outputs`, so that vector has to outlive the result.
    return &outputs[position];
}

// Output `position` as a float32 view; a read failure fills `message`.
Result<F32View> f32_view(const std::vector<onnx_engine::Output>& outputs, std::size_t position,
                         std::string_view message) {
    auto out = output_at(outputs, position);
    // Passed on without `message`, because output_at already gives a complete text.
    if (!out) return std::unexpected(out.error());
    auto values = (*out)->f32();
    if (!values) return fail(std::string(message) + values.error());
    return F32View::contiguous(*values, (*out)->shape());
}

bool shape_is(const Shape& shape, std::size_t rank, std::size_t last) {
    // The rank test comes first so that back() is not called on an empty shape; this relies on
    // `rank` being at least 1.
    return shape.size() == rank && shape.back() == last;
}

// Visitor with one overload per head type, so a head added to the variant without an overload here
// fails to compile in detect. It holds references and is meant to live for a single std::visit
// call. w and h are the network input size. The heads differ in the size they hand on: PaddleNms
// passes the frame size, TopKTriples both sizes, RfDetr neither, the others the input size.
struct HeadDecoder {
    const std::vector<onnx_engine::Output>& outputs;
    const OnnxDetConfig& config;
    const FrameImage& frame;
    float w = float(config.input_width), h = float(config.input_height);

    Result<std::vector<DetectedObject>> operator()(const PpYoloe& head) const {
        auto view = f32_view(outputs, head.output, "输出读取失败：");
        if (!view) return std::unexpected(view.error());
        if (!shape_is(view->shape, 3, 84))
            return fail("PP-YOLOE+ 输出形状不符：" + shape_text(view->shape) + "（期望 [1,N,84]）");
        return ppyoloe_decode(*view, w, h, config.score_threshold);
    }
    Result<std::vector<DetectedObject>> operator()(const NanoDet& head) const {
        auto view = f32_view(outputs, 0, "输出读取失败：");
        if (!view) return std::unexpected(view.error());
        // For reg_max 7 this is 112, which equals 80 + 4 * (7 + 1): the cls and dist widths that
        // PicoDet delivers in separate tensors.
        const std::size_t width = 84 + 4 * head.reg_max;
        if (!shape_is(view->shape, 3, width))
            return fail("NanoDet 输出形状不符：" + shape_text(view->shape) + "（期望 [1,A," +
                        std::to_string(width) + "]）");
        return nanodet_decode(*view, head.strides, head.reg_max, w, h, config.score_threshold);
    }
    Result<std::vector<DetectedObject>> operator()(const PicoDet& head) const {
        if (outputs.size() < 8)
            return fail("PicoDet 输出不足 8 张量：实得 " + std::to_string(outputs.size()));
        std::vector<F32View> cls, dist;
        // Outputs 0 to 3 are the cls tensors and 4 to 7 the bbox tensors of the same four layers,
        // so layer i pairs output i with 4 + i. Further outputs are ignored.
        for (std::size_t i = 0; i < 4; ++i) {
            auto c = outputs[i].f32();
            if (!c)
                return fail("PicoDet cls 输出 " + std::to_string(i) + " 读取失败：" + c.error());
            auto d = outputs[4 + i].f32();
            if (!d)
                return fail("PicoDet bbox 输出 " + std::to_string(i) + " 读取失败：" + d.error());
            cls.push_back(F32View::contiguous(*c, outputs[i].shape()));
            dist.push_back(F32View::contiguous(*d, outputs[4 + i].shape()));
        }
        const std::size_t bins = 4 * (head.reg_max + 1);
        // Only four tensor pairs were read, so the bound of 4 keeps a longer stride list from
        // indexing past them.
        for (std::size_t i = 0; i < head.strides.size() && i < 4; ++i) {
            const std::size_t s = head.strides[i];
            // A zero stride would divide by zero in the cell count below.
            if (s == 0) continue;
            // One row per grid cell, with a partial cell at the edge counted as a whole one. At
            // 416 by 416, strides 8, 16, 32 and 64 give 52, 26, 13 and 7 cells a side, so 2704,
            // 676, 169 and 49 rows; reg_max 7 gives 32 bins.
            const std::size_t n =
                ((config.input_width + s - 1) / s) * ((config.input_height + s - 1) / s);
            const auto& cs = cls[i].shape;
            const auto& ds = dist[i].shape;
            const bool ok = cs.size() == 3 && cs[1] == n && cs[2] == 80 && ds.size() == 3 &&
                            ds[1] == n && ds[2] == bins;
            if (!ok)
                return fail("PicoDet 第 " + std::to_string(i) + " 层输出形状不符：cls " +
                            shape_text(cs) + "（期望 [1," + std::to_string(n) + ",80]）、dist " +
                            shape_text(ds) + "（期望 [1," + std::to_string(n) + "," +
                            std::to_string(bins) + "]）");
        }
        return picodet_decode(cls, dist, head.strides, head.reg_max, w, h, config.score_threshold);
    }
    Result<std::vector<DetectedObject>> operator()(const RfDetr& head) const {
        auto boxes = f32_view(outputs, head.boxes_output, "dets 输出读取失败：");
        if (!boxes) return std::unexpected(boxes.error());
        auto logits = f32_view(outputs, head.logits_output, "labels 输出读取失败：");
        if (!logits) return std::unexpected(logits.error());
        return rfdetr_decode(*boxes, *logits, config.score_threshold);
    }
    Result<std::vector<DetectedObject>> operator()(const PaddleNms&) const {
        auto rows = f32_view(outputs, 0, "boxes 输出读取失败：");
        if (!rows) return std::unexpected(rows.error());
        // The row count is an int32 tensor, so it cannot go through f32_view and is looked up and
        // read in two steps.
        auto count_out = output_at(outputs, 1);
        if (!count_out) return std::unexpected(count_out.error());
        auto count = (*count_out)->i32();
        if (!count) return fail("boxes_num 输出读取失败：" + count.error());
        const auto count_view = I32View::contiguous(*count, (*count_out)->shape());
        return paddle_nms_decode(*rows, count_view, float(frame.width), float(frame.height),
                                 config.score_threshold);
    }
    Result<std::vector<DetectedObject>> operator()(const TopKTriples& head) const {
        auto labels_out = output_at(outputs, head.labels_output);
        if (!labels_out) return std::unexpected(labels_out.error());
        auto labels = (*labels_out)->i64();
        if (!labels) return fail("labels 输出读取失败：" + labels.error());
        auto boxes = f32_view(outputs, head.boxes_output, "boxes 输出读取失败：");
        if (!boxes) return std::unexpected(boxes.error());
        auto scores = f32_view(outputs, head.scores_output, "scores 输出读取失败：");
        if (!scores) return std::unexpected(scores.error());
        const auto label_view = I64View::contiguous(*labels, (*labels_out)->shape());
        return topk_triples_decode(label_view, *boxes, *scores, head.box_format, w, h,
                                   float(frame.width), float(frame.height), config.score_threshold);
    }
};

}  // namespace

// Ids match exactly. Any other id, the YOLOX names included, gives none, which sends
// detection_chain_for on to yolox_backend_for.
std::optional<OnnxDetConfig> onnx_model_config(std::string_view model_id) {
    if (model_id == "picodet_s") return table_config("picodet_s", 416, PicoDet{7, {8, 16, 32, 64}});
    if (model_id == "ppyoloe_plus_s") return table_config("ppyoloe_plus_s", 640, PpYoloe{0});
    return std::nullopt;
}

// Works out which frame column and row each input column and row reads, so resampling is a table
// lookup with no blending. Without letterbox_pad the axes are stretched independently: for a 1920
// pixel wide frame and 416 columns, column 415 gives 415 / 416 * 1920 = 1915.4 and reads pixel
// 1915. With it, one scale serves both axes and the content is centred.
SampleMaps sample_maps(std::uint32_t frame_width, std::uint32_t frame_height,
                       const OnnxDetConfig& config) {
    const std::size_t W = config.input_width, H = config.input_height;
    const double fw = frame_width, fh = frame_height;
    SampleMaps m;
    m.cols.assign(W, 0);
    m.rows.assign(H, 0);
    if (!config.letterbox_pad) {
        for (std::size_t x = 0; x < W; ++x) m.cols[x] = std::size_t((double(x) / double(W)) * fw);
        for (std::size_t y = 0; y < H; ++y) m.rows[y] = std::size_t((double(y) / double(H)) * fh);
        m.nw = W;
        m.nh = H;
        return m;
    }
    // A 1280 by 720 frame in a 640 by 640 input gives r = 0.5, nw = 640, nh = 360, left = 0 and
    // top = 140. Input row 499 is then content row 359 and reads frame row 718.
    const double r = std::min(double(W) / fw, double(H) / fh);
    // A very flat or narrow frame can scale to less than one pixel, so at least 1 is kept. The cap
    // at W and H keeps the unsigned subtractions for left and top from wrapping.
    m.nw = std::min<std::size_t>(std::max<std::size_t>(std::size_t(fw * r), 1), W);
    m.nh = std::min<std::size_t>(std::max<std::size_t>(std::size_t(fh * r), 1), H);
    m.left = (W - m.nw) / 2;
    m.top = (H - m.nh) / 2;
    // Entries outside the content stay 0 and do not matter, since onnx_image_tensor writes the pad
    // value there. The clamp covers x / r rounding up to the frame width.
    for (std::size_t x = 0; x < m.nw; ++x)
        m.cols[m.left + x] = std::min<std::size_t>(std::size_t(double(x) / r), frame_width - 1);
    for (std::size_t y = 0; y < m.nh; ++y)
        m.rows[m.top + y] = std::min<std::size_t>(std::size_t(double(y) / r), frame_height - 1);
    return m;
}

// Builds a planar tensor: all of channel 0, then 1, then 2, each row by row, so in a 416 by 416
// input channel 1 starts at 173056. A malformed frame yields zeros at full length, which keeps the
// size as declared; detect refuses such frames before it gets here.
std::vector<float> onnx_image_tensor(const FrameImage& frame, const OnnxDetConfig& config) {
    const std::size_t W = config.input_width, H = config.input_height;
    std::vector<float> tensor(3 * H * W, 0.0f);
    if (!frame.well_formed()) return tensor;
    const auto maps = sample_maps(frame.width, frame.height, config);
    const auto* rgb = reinterpret_cast<const unsigned char*>(frame.rgb.data());
    const float pad = config.letterbox_pad.value_or(0.0f);
    for (std::size_t y = 0; y < H; ++y) {
        const bool row_in = y >= maps.top && y < maps.top + maps.nh;
        const auto* row =
            rgb + std::min<std::size_t>(maps.rows[y], frame.height - 1) * frame.width * 3;
        for (std::size_t x = 0; x < W; ++x) {
            const bool in = row_in && x >= maps.left && x < maps.left + maps.nw;
            const auto* px = row + std::min<std::size_t>(maps.cols[x], frame.width - 1) * 3;
            for (std::size_t c = 0; c < 3; ++c) {
                // `bgr` changes which source byte feeds channel c, but mean and std stay indexed
                // by c, so the config has to list them in the model's channel order. The pad value
                // goes through the same scaling as a pixel and is therefore given in raw pixel
                // units.
                const float v = in ? float(px[config.bgr ? 2 - c : c]) : pad;
                tensor[(c * H + y) * W + x] =
                    (v * config.pixel_scale - config.mean[c]) / config.std[c];
            }
        }
    }
    return tensor;
}

// Height comes first, then width. A frame 1920 wide and 1080 high with a 640 by 640 input gives
// about {0.593, 0.333}.
std::array<float, 2> scale_factor_of(const FrameImage& frame, const OnnxDetConfig& config) {
    return {float(double(config.input_height) / double(frame.height)),
            float(double(config.input_width) / double(frame.width))};
}

// Destroying a unique_ptr<Engine> needs the complete type, so the move operations and the
// destructor are defaulted below this definition.
struct OnnxDetBackend::Engine {
    onnx_engine::Model model;
};

OnnxDetBackend::OnnxDetBackend(std::unique_ptr<Engine> engine, OnnxDetConfig config)
    : engine_(std::move(engine)), config_(std::move(config)) {}
OnnxDetBackend::OnnxDetBackend(OnnxDetBackend&&) noexcept = default;
OnnxDetBackend& OnnxDetBackend::operator=(OnnxDetBackend&&) noexcept = default;
OnnxDetBackend::~OnnxDetBackend() = default;

// Parses, declares each input, then optimises, so the shapes are fixed by the time the model is
// optimised. The first failing step ends the load with a text that names it.
Result<OnnxDetBackend> OnnxDetBackend::load(std::string_view model_bytes, OnnxDetConfig config) {
    auto model = onnx_engine::Model::parse(model_bytes);
    if (!model) return fail("模型解析失败：" + model.error());
    using onnx_engine::ElementType;
    const auto W = std::int64_t(config.input_width), H = std::int64_t(config.input_height);
    if (auto d = model->declare_input(0, ElementType::Float32, {1, 3, H, W}); !d)
        return fail("模型输入声明失败：" + d.error());
    // The extra input takes position 1, and detect pushes it second. With neither kind selected,
    // the model runs on the image alone.
    if (config.extra_input == ExtraInput::ScaleFactor) {
        if (auto d = model->declare_input(1, ElementType::Float32, {1, 2}); !d)
            return fail("scale_factor 输入声明失败：" + d.error());
    } else if (config.extra_input == ExtraInput::OrigTargetSizes) {
        if (auto d = model->declare_input(1, ElementType::Int64, {1, 2}); !d)
            return fail("orig_target_sizes 输入声明失败：" + d.error());
    }
    if (auto o = model->optimise(0.0f); !o) return fail("模型优化失败：" + o.error());
    return OnnxDetBackend(std::make_unique<Engine>(Engine{std::move(*model)}), std::move(config));
}

Result<std::vector<DetectedObject>> OnnxDetBackend::detect(const FrameImage& frame) {
    // Checked before the frame size is divided by or the pixels are indexed.
    if (!frame.well_formed()) return fail(std::string(kFrameMismatch));
    using onnx_engine::ElementType;
    const auto W = std::int64_t(config_.input_width), H = std::int64_t(config_.input_height);
    std::vector<onnx_engine::Tensor> inputs;
    // The last two members carry the float and the int64 data; the one that does not fit the
    // element type stays empty.
    inputs.push_back({ElementType::Float32, {1, 3, H, W}, onnx_image_tensor(frame, config_), {}});
    if (config_.extra_input == ExtraInput::ScaleFactor) {
        const auto sf = scale_factor_of(frame, config_);
        inputs.push_back({ElementType::Float32, {1, 2}, {sf[0], sf[1]}, {}});
    } else if (config_.extra_input == ExtraInput::OrigTargetSizes) {
        // Width comes first here, the reverse of scale_factor_of.
        inputs.push_back({ElementType::Int64,
                          {1, 2},
                          {},
                          {std::int64_t(frame.width), std::int64_t(frame.height)}});
    }
    auto outputs = engine_->model.run(inputs);
    if (!outputs) return fail("推理失败：" + outputs.error());
    // `outputs` lives until the visit returns, which the references in HeadDecoder rely on.
    return std::visit(HeadDecoder{*outputs, config_, frame}, config_.head);
}

std::unique_ptr<ObjectDetectorBackend> onnx_backend_for(std::string_view model_id) {
    auto config = onnx_model_config(model_id);
    // Unknown ids leave before the registry is touched, so only ids with a built-in config become
    // keys.
    if (!config) return nullptr;
    using Slot = ModelRegistry<OnnxDetBackend>::Slot;
    static ModelRegistry<OnnxDetBackend> registry;
    auto slot = registry.get(model_id, [&]() -> Slot {
        // active_model_pins freezes the pin table, so install_model_pins has to run before the
        // first load. Nothing is logged here on failure: verified_model already warns about a
        // mismatch and leaves a missing file silent.
        auto verified = verified_model(model_id, active_model_pins());
        if (!verified) return nullptr;
        auto backend = OnnxDetBackend::load(verified->bytes, *config);
        if (!backend) {
            spdlog::warn("vision: {} 模型加载失败：{}", model_id, backend.error());
            return nullptr;
        }
        return std::make_shared<BreakableLock<OnnxDetBackend>>(std::move(*backend));
    });
    if (!slot) return nullptr;
    // Callers each get their own handle, but handles for one id share the slot and with it the
    // loaded model.
    return std::make_unique<SharedOnnx>(slot, config->name);
}

}  // namespace plenwarth::vision

namespace plenwarth::vision {

// Tries the ONNX model, then a YOLOX model of the same id, then the fallbacks in order, and
// returns the first that loads. The result can therefore be another model than the one asked for:
// "picodet_s" without a usable file ends at "yolox_s" or "yolox_nano". Null means that none of
// them loaded.
std::unique_ptr<ObjectDetectorBackend> detection_chain_for(std::string_view model_id) {
    if (auto onnx = onnx_backend_for(model_id)) return onnx;
    if (auto own = yolox_backend_for(model_id)) return own;
    for (std::string_view fallback : {"yolox_s", "yolox_nano"})
        if (model_id != fallback)
            if (auto backend = yolox_backend_for(fallback)) return backend;
    return nullptr;
}

}  // namespace plenwarth::vision
