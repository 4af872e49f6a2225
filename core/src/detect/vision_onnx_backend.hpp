#pragma once
// A generic object detector on the ONNX engine: one configuration per model
// fixes the input size, the pixel preprocessing (stretch or centred
// letterbox, scale, mean, std, channel order), an optional second input, the
// output head family and the score threshold. `detect` builds the input
// tensors, runs the model and hands the outputs to the head's decoder
// (detect/vision_post.hpp).
//
// `onnx_backend_for` maps the model ids "picodet_s" and "ppyoloe_plus_s" to
// one process-wide shared model each (`SharedOnnx`), verified and loaded at
// most once per process under the registry's lock, each model behind its own
// lock. A failed verification or load is remembered until restart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/locked.hpp"
#include "base/result.hpp"
#include "detect/vision_detect.hpp"

namespace plenwarth::vision {

// The model's second input (position 1), if any.
enum class ExtraInput : std::uint8_t {
    None,
    ScaleFactor,      // float32 [1, 2]: input height / frame height, input width / frame width
    OrigTargetSizes,  // int64 [1, 2]: frame width, frame height
};

// The output head families; positions are output positions in file order.
struct TopKTriples {
    std::size_t labels_output = 0, boxes_output = 1, scores_output = 2;
    std::uint8_t box_format = 0;  // 0 input pixels, 1 frame pixels, other: normalised centre
};
struct PaddleNms {};
struct NanoDet {
    std::size_t reg_max = 7;
    std::vector<std::size_t> strides;
};
struct RfDetr {
    std::size_t logits_output = 1, boxes_output = 0;
};
struct PicoDet {
    std::size_t reg_max = 7;
    std::vector<std::size_t> strides;
};
struct PpYoloe {
    std::size_t output = 0;
};
using DetHead = std::variant<TopKTriples, PaddleNms, NanoDet, RfDetr, PicoDet, PpYoloe>;

struct OnnxDetConfig {
    std::optional<float> letterbox_pad;  // absent: stretch; present: pad value (0..255 scale)
    std::size_t input_width = 0;
    std::size_t input_height = 0;
    float pixel_scale = 1.0f / 255.0f;
    std::array<float, 3> mean{};
    std::array<float, 3> std{1.0f, 1.0f, 1.0f};
    bool bgr = false;
    ExtraInput extra_input = ExtraInput::None;
    DetHead head;
    std::string name;
    float score_threshold = 0.1f;
};

// The model table's configuration of a model id, or none.
std::optional<OnnxDetConfig> onnx_model_config(std::string_view model_id);

// How the input samples the frame: for every input column and row the frame
// column and row it reads, and the window [left, left + nw) x [top, top + nh)
// that holds frame pixels (the whole input when stretching).
struct SampleMaps {
    std::vector<std::size_t> cols, rows;
    std::size_t left = 0, top = 0, nw = 0, nh = 0;
};
SampleMaps sample_maps(std::uint32_t frame_width, std::uint32_t frame_height,
                       const OnnxDetConfig& config);

// The model's input tensors for a frame (which must be well formed): the
// image as float32 [1, 3, H, W], then the extra input when configured.
std::vector<float> onnx_image_tensor(const FrameImage& frame, const OnnxDetConfig& config);
std::array<float, 2> scale_factor_of(const FrameImage& frame, const OnnxDetConfig& config);

class OnnxDetBackend {
public:
    // Parses, declares and optimises a verified model. Errors: "模型解析失败：{}",
    // "模型输入声明失败：{}", "scale_factor 输入声明失败：{}",
    // "orig_target_sizes 输入声明失败：{}", "模型优化失败：{}".
    static Result<OnnxDetBackend> load(std::string_view model_bytes, OnnxDetConfig config);

    OnnxDetBackend(OnnxDetBackend&&) noexcept;
    OnnxDetBackend& operator=(OnnxDetBackend&&) noexcept;
    ~OnnxDetBackend();

    // Objects of one frame, or: "推理失败：帧数据与尺寸不符", "推理失败：{}", an output
    // that cannot be read as its head needs ("输出读取失败：{}" for a missing
    // position, and the head's own texts), a shape its head refuses.
    Result<std::vector<DetectedObject>> detect(const FrameImage& frame);
    const OnnxDetConfig& config() const { return config_; }
    static constexpr std::string_view kBrokenLock = "ONNX 共享后端锁中毒";

private:
    struct Engine;
    OnnxDetBackend(std::unique_ptr<Engine> engine, OnnxDetConfig config);
    std::unique_ptr<Engine> engine_;
    OnnxDetConfig config_;
};

// An ONNX model shared by the detectors; "ONNX 共享后端锁中毒" once broken.
using SharedOnnx = SharedModel<OnnxDetBackend>;

// The shared backend of "picodet_s" or "ppyoloe_plus_s"; none for any other
// id (no lock taken, nothing recorded) and for a model that could not be made
// available (logged once: "vision: {} 模型加载失败：{}").
std::unique_ptr<ObjectDetectorBackend> onnx_backend_for(std::string_view model_id);

// The backend for a detector's model id: its ONNX backend, else its YOLOX
// backend, else YOLOX-S, else YOLOX-Nano; none when none of them is available.
std::unique_ptr<ObjectDetectorBackend> detection_chain_for(std::string_view model_id);

}  // namespace plenwarth::vision
