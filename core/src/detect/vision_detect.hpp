#pragma once
// The vision detectors' common contract and the YOLOX object backend.
//
// Detector framework: a decoded camera frame (`FrameImage`, `decode_jpeg`,
// its luma plane), one finding of a detector (`Observation`), the static
// description of a detector (`DetectorRegistration`), the `Detector`
// interface, and the one ordered table of detectors behind
// `detector_registrations` and `build_detector`.
//
// Object backends: `ObjectDetectorBackend` turns a frame into
// `DetectedObject`s (COCO label, score, box as fractions of the frame). The
// YOLOX family (nano at 416 pixels, s and m at 640) runs on the ONNX engine
// (detect/onnx_engine.hpp); each model is verified and loaded at most once per
// process and shared by every camera behind its own lock. A failed or refused
// load is remembered until restart.
//
// Frames, registrations and results are plain values. Detectors belong to one
// camera worker at a time; backends may be called from any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "base/result.hpp"
#include "detect/vision_model_store.hpp"

namespace plenwarth::vision {

using UtcTime = std::chrono::system_clock::time_point;

// ---- Frames ------------------------------------------------------------------

// One decoded camera frame: `rgb` is width * height * 3 bytes, R, G, B per
// pixel, row-major, no row padding. Frames from decode_jpeg are at least 1x1.
struct FrameImage {
    std::string rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    UtcTime captured_at{};

    // One luma byte per whole RGB triple: (77 R + 150 G + 29 B) >> 8.
    std::string luma() const;
    // Whether `rgb` holds exactly width * height * 3 bytes of a non-empty frame.
    bool well_formed() const;
};

// Decodes JPEG bytes (JPEG only: PNG or anything else is refused, never
// sniffed) to RGB with base/jpeg's limits: 512 MiB of RGB at most, checked from
// the header before any allocation; a truncated file fails. Errors read
// "JPEG 解码失败：{decoder's message}".
Result<FrameImage> decode_jpeg(std::string_view bytes, UtcTime captured_at);

// ---- Detectors ----------------------------------------------------------------

// One finding of one detector for one tick.
struct Observation {
    std::string event_type;
    std::string subject;
    std::optional<float> confidence;
    nlohmann::json detail;
    bool active = false;
};

// The constant description of a detector (built once, shared by reference).
struct DetectorRegistration {
    std::string code;
    std::string display_name;
    std::string group;
    std::vector<std::string> event_types;
    std::string version;
    std::string runtime;
    std::string min_runtime_version;
    std::optional<std::string> model;
    std::optional<std::string> model_licence;
    float target_fps = 1.0f;
    nlohmann::json params_schema;
    nlohmann::json default_params;
};

// A detector: owned by one camera worker, used by one thread at a time.
class Detector {
public:
    virtual ~Detector() = default;
    virtual const DetectorRegistration& registration() const = 0;
    // Reads the members it knows, validating and clamping; never fails.
    virtual void configure(const nlohmann::json& params) = 0;
    // One tick: the frame (null when the runtime had none) and the tick time.
    virtual std::vector<Observation> observe(const FrameImage* frame, UtcTime now) = 0;
};

// One row of the detector table: its registration (built on first use) and
// its builder (a new detector with its built-in defaults).
struct DetectorEntry {
    const DetectorRegistration& (*registration)();
    std::unique_ptr<Detector> (*build)();
};
// The table, in catalogue order. The detectors fill it as they come.
std::span<const DetectorEntry> detector_table();

// The registrations of every detector, in table order; the same objects on
// every call.
std::vector<std::reference_wrapper<const DetectorRegistration>> detector_registrations();
// A new detector for `code`, or none for a code no row knows.
std::unique_ptr<Detector> build_detector(std::string_view code);
// A copy of the registration's defaults with every member of `params` put in
// (replacing or added, unchecked). `params` not an object: the defaults.
nlohmann::json merged_params(const DetectorRegistration& registration,
                             const nlohmann::json& params);

// ---- What the detectors share -------------------------------------------------

// The detectors' clock: whole seconds since the Unix epoch (the fraction of a
// second dropped), as a 64-bit float.
double whole_seconds(UtcTime t);

// A parameter member that is a JSON number (integer or real) with a finite
// value, clamped to [lo, hi] without rounding; `fallback` for a missing
// member, another JSON type, or an infinite or NaN value.
double clamped_number(const nlohmann::json& params, std::string_view key, double lo, double hi,
                      double fallback);

// One inactive observation per event type of the registration, in its order:
// empty subject, no confidence, the given detail.
std::vector<Observation> inactive_all(const DetectorRegistration& registration,
                                      const nlohmann::json& detail);
// The detail of a frame-less tick or a missing backend: {"reason": reason}.
nlohmann::json reason_detail(std::string_view reason);
// The detail of a failed detection: {"error": error, "reason": "backend_error"}.
nlohmann::json backend_error_detail(std::string_view error);

// Parameter schema members: "number" bounds and default as JSON reals,
// "integer" ones as unsigned integers; other types carry only their title
// (and a default when given).
nlohmann::json schema_number(double minimum, double maximum, double fallback,
                             std::string_view title);
nlohmann::json schema_integer(std::uint64_t minimum, std::uint64_t maximum, std::uint64_t fallback,
                              std::string_view title);
nlohmann::json schema_plain(std::string_view type, std::string_view title,
                            const nlohmann::json& fallback = nullptr);
// {"type": "object", "properties": properties}.
nlohmann::json params_schema(nlohmann::json properties);

// ---- Object backends -------------------------------------------------------------

// The 80 COCO class names in their usual contiguous order.
extern const std::array<std::string_view, 80> kCocoLabels;

struct DetectedObject {
    std::string label;
    float score = 0.0f;
    std::array<float, 4> bbox{};  // x1, y1, x2, y2 as fractions of the frame, 0..1
};

class ObjectDetectorBackend {
public:
    virtual ~ObjectDetectorBackend() = default;
    // The objects of one frame, or an error text. A frame whose buffer is not
    // width * height * 3 bytes fails with "推理失败：帧数据与尺寸不符".
    virtual Result<std::vector<DetectedObject>> detect(const FrameImage& frame) = 0;
    virtual std::string backend_name() const = 0;
};

// The word naming the inference engine at the end of every backend name.
inline constexpr std::string_view kEngineWord = "opencv";
// The licence line of detectors that run YOLOX-Nano.
inline constexpr std::string_view kYoloxNanoLicence =
    "YOLOX-Nano (Apache-2.0) / OpenCV DNN (Apache-2.0)";

// The licence line of detectors that run YOLOX-S.
inline constexpr std::string_view kYoloxSLicence = "YOLOX-S (Apache-2.0) / OpenCV DNN (Apache-2.0)";
// The licence line of detectors whose detection model is chosen from the registry.
inline constexpr std::string_view kRegistryModelLicence =
    "检测模型（Apache-2.0，见注册表） / OpenCV DNN (Apache-2.0)";

// The error of a frame that breaks the FrameImage contract.
inline constexpr std::string_view kFrameMismatch = "推理失败：帧数据与尺寸不符";

// The COCO name of a class index (0..79); empty for any other index.
std::string_view coco_label(std::size_t index);

// Shared steps of the dense decoders (YOLOX's and those of vision_post):
// a candidate is a class index, a score and a box.
struct Candidate {
    std::size_t cls = 0;
    float score = 0.0f;
    std::array<float, 4> box{};
};
// max(0, v) then min(1, v), 0 first, so NaN becomes 0.
float clamp_unit(float v);
// Stable sort by score (highest first; equal scores keep their order).
void sort_by_score(std::vector<Candidate>& candidates);
// Greedy per-class suppression over a sorted list: a candidate goes when a kept
// one of its class overlaps it with IoU above `iou_limit`; a union of 0 or
// less never suppresses. Survivors keep their order.
std::vector<Candidate> suppress_per_class(const std::vector<Candidate>& sorted, float iou_limit);
// Each candidate as a DetectedObject with its COCO name.
std::vector<DetectedObject> to_objects(const std::vector<Candidate>& candidates);
// A shape as written in messages: "[1, 3549, 86]".
std::string shape_text(std::span<const std::size_t> shape);

// ---- YOLOX -------------------------------------------------------------------------

// The letterbox input of a YOLOX model of size S: 3 planes (R, G, B) of S x S
// floats, each value a byte / 255, the frame scaled by r = min(S/W, S/H)
// (nearest neighbour) into the top-left corner, the rest 114 / 255.
struct Letterbox {
    double r = 1.0;
    std::uint32_t nw = 0, nh = 0;
    std::vector<float> tensor;
};
Letterbox yolox_letterbox(const FrameImage& frame, std::size_t size);

// A decoded grid row: centre x, centre y, width, height in canvas pixels, then
// p4 (objectness) and p5..p84 (class probabilities).
using YoloxRow = std::array<float, 85>;

// Turns the rows of a YOLOX output (85 values each, row-major) into candidate
// rows: strides 8, 16, 32 over grids of size / stride; rows past the grid total
// are ignored and a short output decodes only the rows present.
std::vector<YoloxRow> yolox_grid_rows(std::span<const float> values, std::size_t rows,
                                      std::size_t size);

// Score filter, box mapping (divided by W r and H r, clamped to 0..1),
// stable sort by score and per-class suppression above IoU 0.45.
std::vector<DetectedObject> yolox_decode(std::span<const YoloxRow> rows, double r,
                                         std::uint32_t width, std::uint32_t height,
                                         float score_threshold);
// Both steps at once on a model's output: the same objects as yolox_decode of
// yolox_grid_rows, without copying the rows (only those that pass the score
// filter are mapped).
std::vector<DetectedObject> yolox_decode_output(std::span<const float> values, std::size_t rows,
                                                std::size_t size, double r, std::uint32_t width,
                                                std::uint32_t height, float score_threshold);

class YoloxBackend final : public ObjectDetectorBackend {
public:
    // Parses, declares, optimises and plans a verified model. Errors:
    // "模型解析失败：{}", "模型输入声明失败：{}", "模型优化失败：{}", "模型装载失败：{}".
    static Result<YoloxBackend> load_sized(std::string_view model_bytes, std::size_t size,
                                           std::string backend_name);

    YoloxBackend(YoloxBackend&&) noexcept;
    YoloxBackend& operator=(YoloxBackend&&) noexcept;
    ~YoloxBackend() override;

    // Objects highest score first, or "推理失败：{}", "输出读取失败：{}",
    // "模型输出形状不符：{}（期望 [1,N,85]）".
    Result<std::vector<DetectedObject>> detect(const FrameImage& frame) override;
    std::string backend_name() const override { return name_; }
    std::size_t input_size() const { return size_; }
    static constexpr std::string_view kBrokenLock = "YOLOX 共享后端锁中毒";

private:
    struct Engine;
    YoloxBackend(std::unique_ptr<Engine> engine, std::size_t size, std::string name);
    std::unique_ptr<Engine> engine_;
    std::size_t size_ = 0;
    std::string name_;
};

// What detectors hold: a shared YOLOX model behind its lock. Copies share it.
// What detectors hold: a process-wide model behind its lock, and its backend
// name. Copies share the model. `detect` locks the model and detects, or
// fails with the model's broken-lock text (B::kBrokenLock) once an exception
// left a call under that lock.
template <class B>
class SharedModel final : public ObjectDetectorBackend {
public:
    SharedModel(std::shared_ptr<BreakableLock<B>> backend, std::string name)
        : backend_(std::move(backend)), name_(std::move(name)) {}
    Result<std::vector<DetectedObject>> detect(const FrameImage& frame) override {
        auto out = backend_->with([&](B& b) { return b.detect(frame); });
        if (!out) return fail(std::string(B::kBrokenLock));
        return std::move(*out);
    }
    std::string backend_name() const override { return name_; }

private:
    std::shared_ptr<BreakableLock<B>> backend_;
    std::string name_;
};

// A process-wide registry of shared models by name: each name is made
// available once (`load` gives the model, or none for a refused or failed
// one, which is remembered) under the registry's lock; none, too, once that
// lock broke.
template <class B>
class ModelRegistry {
public:
    using Slot = std::shared_ptr<BreakableLock<B>>;
    template <class Load>
    Slot get(std::string_view name, Load&& load) {
        auto slot = map_.with([&](auto& map) -> Slot {
            auto found = map.find(name);
            if (found != map.end()) return found->second;
            Slot entry = load();
            map.emplace(std::string(name), entry);
            return entry;
        });
        return slot ? *slot : nullptr;
    }

private:
    BreakableLock<std::map<std::string, Slot, std::less<>>> map_;
};

// The YOLOX model shared by the detectors; "YOLOX 共享后端锁中毒" once broken.
using SharedYolox = SharedModel<YoloxBackend>;

// The default "yolox_nano" instance (loaded on first use, once per process).
std::unique_ptr<ObjectDetectorBackend> default_backend();
// The shared backend of "yolox_nano", "yolox_s" or "yolox_m"; none for other
// names (without touching the file system) or a failed load.
std::unique_ptr<ObjectDetectorBackend> yolox_backend_for(std::string_view model);

}  // namespace plenwarth::vision
