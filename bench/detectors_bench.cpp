// The detectors and the recognition engines, each beside decode_jpeg of the
// same picture in the same run (the runtime decodes every frame before any of
// them looks at it):
//   - DecodeJpeg720 beside SimEngineInfer/<check>: the heuristic engine's
//     whole recognition of a 1280 x 720 snapshot (Base64, JPEG decode, scale
//     to 320, the check). Aim: each check at most 1.5 x the decode.
//   - DecodeJpeg1080 beside OcclusionObserve and OfflineObserve (aim: at most
//     1.0 x the decode) and DoorObserve (at most 0.1 x), on a 1920 x 1080
//     frame; the health detectors see a new picture on every tick;
//   - YoloxRowsDetect (one detection of the scripted-rows model at 640 on the
//     same frame) beside ZoneActivityObserve50 and FlowCountingObserve50: the
//     tracker and the monitors with 50 scripted objects a frame (aim: at most
//     0.1 x the detection).
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <string>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "detect/sim_engine.hpp"
#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_counting.hpp"
#include "detect/vision_detectors_health.hpp"
#include "detect/vision_detectors_ops.hpp"
#include "detect/vision_detectors_tracking.hpp"
#include "support/core/temp_dir.hpp"
#include "support/onnx_models.hpp"

namespace plenwarth {
namespace {

// A packing desk at 1280 x 720: white, four dark parcels, a seam, a label.
std::string desk_jpeg_720() {
    constexpr std::uint32_t w = 1280, h = 720;
    std::string rgb(std::size_t(w) * h * 3, '\xf0');
    const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                          char v) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * w + x) * 3 + c] = v;
    };
    fill(64, 64, 224, 224, '\x20');
    fill(480, 64, 640, 224, '\x20');
    fill(64, 480, 224, 640, '\x20');
    fill(800, 480, 1056, 688, '\x20');
    fill(150, 300, 1130, 306, '\x40');
    fill(700, 100, 1000, 300, '\xff');
    return encode_jpeg_rgb(rgb, w, h, 90).value();
}

const std::string& desk_jpeg() {
    static const std::string jpeg = desk_jpeg_720();
    return jpeg;
}

void DecodeJpeg720(benchmark::State& state) {
    const auto& jpeg = desk_jpeg();
    for (auto _ : state) {
        auto frame = vision::decode_jpeg(jpeg, {});
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(DecodeJpeg720)->Unit(benchmark::kMillisecond);

void SimEngineInfer(benchmark::State& state, const char* context) {
    SimEngine engine;
    const inference::InferInput input{base64_encode(desk_jpeg()), context};
    for (auto _ : state) {
        auto o = engine.infer(input, {});
        if (o.status != "ok") {
            state.SkipWithError(o.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK_CAPTURE(SimEngineInfer, count, R"({"check":"count","expected":{"total_qty":4}})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SimEngineInfer, match, R"({"check":"match","expected":{"total_qty":4}})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SimEngineInfer, seal, R"({"check":"seal"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SimEngineInfer, label, R"({"check":"label"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SimEngineInfer, anomaly, R"({"check":"anomaly"})")->Unit(benchmark::kMillisecond);

// ---- The detectors on 1080p frames ------------------------------------------------

// A 1920 x 1080 picture: a dock scene of grey bands and noise, as JPEG.
std::string dock_rgb_1080(unsigned seed) {
    constexpr std::uint32_t w = 1920, h = 1080;
    std::string rgb(std::size_t(w) * h * 3, '\0');
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const int base = ((x / 120 + y / 90) % 3) * 60 + 40;
            for (int c = 0; c < 3; ++c)
                rgb[(std::size_t(y) * w + x) * 3 + c] = char(base + int(rng() % 24));
        }
    return rgb;
}

const std::string& dock_jpeg_1080() {
    static const std::string jpeg = encode_jpeg_rgb(dock_rgb_1080(1), 1920, 1080, 85).value();
    return jpeg;
}

// Two decoded frames that differ, so the health detectors analyse every tick.
const std::array<vision::FrameImage, 2>& dock_frames() {
    static const std::array<vision::FrameImage, 2> frames{
        vision::decode_jpeg(dock_jpeg_1080(), {}).value(),
        vision::decode_jpeg(encode_jpeg_rgb(dock_rgb_1080(2), 1920, 1080, 85).value(), {}).value()};
    return frames;
}

void DecodeJpeg1080(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vision::decode_jpeg(dock_jpeg_1080(), {}));
}
BENCHMARK(DecodeJpeg1080)->Unit(benchmark::kMillisecond);

void ObserveHealth(benchmark::State& state, std::unique_ptr<vision::Detector> (*build)()) {
    auto detector = build();
    detector->configure(vision::merged_params(detector->registration(), {}));
    const auto& frames = dock_frames();
    auto now = vision::UtcTime{} + std::chrono::seconds{1'700'000'000};
    std::size_t i = 0;
    for (auto _ : state) {
        now += std::chrono::seconds{1};
        benchmark::DoNotOptimize(detector->observe(&frames[++i % 2], now));
    }
}
BENCHMARK_CAPTURE(ObserveHealth, OcclusionObserve, &vision::OcclusionDetector::build)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ObserveHealth, OfflineObserve, &vision::OfflineDetector::build)
    ->Unit(benchmark::kMillisecond);

void DoorObserve(benchmark::State& state) {
    vision::DoorDetector door;
    door.configure({{"door_ref", "DOCK-02"},
                    {"roi", {{"x", 0.3}, {"y", 0.2}, {"w", 0.4}, {"h", 0.7}}},
                    {"baseline_blocks", std::vector<double>(48, 100.0)}});
    const auto& frames = dock_frames();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(door.observe(&frames[++i % 2], {}));
}
BENCHMARK(DoorObserve)->Unit(benchmark::kMillisecond);

// ---- Tracking detectors with 50 objects a frame ------------------------------------

// The scripted-rows model of tests/support/video/onnx_models.py at 640, loaded once.
struct RowsModel {
    test::TempDir dir;
    std::optional<vision::YoloxBackend> backend;
    std::string error;
    RowsModel() {
        if (!bench::write_test_models(dir.path() / "models")) {
            error = "onnx_models.py failed";
            return;
        }
        auto bytes = read_file(dir.path() / "models/yolox_s_rows.onnx");
        if (!bytes) {
            error = "no yolox_s_rows.onnx";
            return;
        }
        auto loaded = vision::YoloxBackend::load_sized(*bytes, 640, "yolox_s_opencv");
        if (!loaded) {
            error = loaded.error();
            return;
        }
        backend.emplace(std::move(*loaded));
    }
};

void YoloxRowsDetect(benchmark::State& state) {
    static RowsModel model;
    if (!model.backend) return state.SkipWithError(model.error.c_str());
    const auto& frame = dock_frames()[0];
    for (auto _ : state) benchmark::DoNotOptimize(model.backend->detect(frame));
}
BENCHMARK(YoloxRowsDetect)->Unit(benchmark::kMillisecond);

// 50 people and vehicles drifting about, one list a frame, forever.
class Crowd final : public vision::ObjectDetectorBackend {
public:
    Crowd() {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(0.05f, 0.85f);
        for (int i = 0; i < 50; ++i) {
            const float x = pos(rng), y = pos(rng);
            objects_.push_back({i % 3 ? "person" : "car", 0.9f, {x, y, x + 0.06f, y + 0.1f}});
        }
    }
    Result<std::vector<vision::DetectedObject>> detect(const vision::FrameImage&) override {
        ++tick_;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            const float dy = (tick_ / 40) % 2 ? -0.004f : 0.004f;
            objects_[i].bbox[1] += i % 2 ? dy : -dy;
            objects_[i].bbox[3] += i % 2 ? dy : -dy;
        }
        return objects_;
    }
    std::string backend_name() const override { return "crowd"; }

private:
    std::vector<vision::DetectedObject> objects_;
    std::uint64_t tick_ = 0;
};

void ObserveCrowd(benchmark::State& state, bool flow) {
    auto crowd = std::make_shared<Crowd>();
    std::unique_ptr<vision::Detector> detector;
    if (flow) {
        detector = vision::FlowCountingDetector::with_backend(crowd);
        detector->configure(nlohmann::json::parse(R"({"lines": [
            {"id": "in", "a": [0, 0.5], "b": [1, 0.5]},
            {"id": "gate", "a": [0.5, 0], "b": [0.5, 1]},
            {"id": "dock", "a": [0, 0.3], "b": [1, 0.35]}]})"));
    } else {
        detector = vision::ZoneActivityDetector::with_backend(crowd);
        detector->configure(nlohmann::json::parse(R"({"zones": [
            {"id": "aisle", "kind": "aisle", "roi": {"x": 0, "y": 0, "w": 0.5, "h": 0.5}},
            {"id": "cage", "kind": "restricted", "roi": {"x": 0.5, "y": 0, "w": 0.5, "h": 0.5}},
            {"id": "hv", "kind": "high_value", "roi": {"x": 0, "y": 0.5, "w": 0.5, "h": 0.5}},
            {"id": "floor", "roi": {"x": 0.5, "y": 0.5, "w": 0.5, "h": 0.5}}]})"));
    }
    const auto& frame = dock_frames()[0];
    auto now = vision::UtcTime{} + std::chrono::seconds{1'700'000'000};
    for (auto _ : state) {
        now += std::chrono::milliseconds{500};
        benchmark::DoNotOptimize(detector->observe(&frame, now));
    }
}
BENCHMARK_CAPTURE(ObserveCrowd, ZoneActivityObserve50, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ObserveCrowd, FlowCountingObserve50, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenwarth
