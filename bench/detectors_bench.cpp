// The detectors and the recognition engines, each beside decode_jpeg of the
// same picture in the same run (the runtime decodes every frame before any of
// them looks at it):
//   - DecodeJpeg720 beside SimEngineInfer/<check>: the heuristic engine's
//     whole recognition of a 1280 x 720 snapshot (Base64, JPEG decode, scale
//     to 320, the check). Aim: each check at most 1.5 x the decode.
#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "detect/sim_engine.hpp"
#include "detect/vision_detect.hpp"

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

}  // namespace
}  // namespace plenwarth
