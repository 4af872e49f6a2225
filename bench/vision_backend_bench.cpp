// The YOLOX backend on OpenCV's engine (2 threads), the nano-shaped random
// network of tests/support/video/onnx_models.py at 416 and 640:
//   - SharedYoloxDetect: frames/s of SharedYolox::detect on a decoded
//     1920 x 1080 frame (letterbox, run, decode);
//   - BareForward: the engine's run of the same graph on the same tensor, no
//     preprocessing or decoding. Aim: detect at least 0.9 x its rate;
//   - DecodeJpeg1080p beside TurboJpegAlone: decode_jpeg of a 1080p JPEG
//     against base/jpeg's TurboJPEG decode alone (aim: at most 1.1 x);
//   - TrackerUpdate50: one tracker update with 50 boxes (aim: under 0.1 x one
//     detect).
//   - OnnxRuntime: ONNX Runtime (CPU, 2 threads) on the same model file and
//     the same letterboxed tensor, timed by bench/ort/ort_bench.js in a child
//     node process (it inherits this program's CPU pinning). Skipped, with a
//     note, when node or the package (`make bench-ort`) is missing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "detect/onnx_engine.hpp"
#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_tracking.hpp"
#include "support/core/temp_dir.hpp"
#include "support/onnx_models.hpp"

namespace plenwarth::vision {
namespace {

// Setup shared by the benchmarks below. A failure is kept in `error` rather than thrown, since the
// constructor runs inside a static initialiser; each benchmark that uses these inputs tests
// `error` first and skips with its text. The directory stays for the life of the process because
// OnnxRuntime later writes its own model and tensor files there.
struct Inputs {
    test::TempDir dir;
    std::string nano416, nano640, jpeg1080;
    std::string error;
    Inputs() {
        if (!bench::write_test_models(dir.path() / "models")) {
            error = "onnx_models.py failed";
            return;
        }
        nano416 = read_file(dir.path() / "models/nano_random.onnx").value_or("");
        nano640 = read_file(dir.path() / "models/nano_random_640.onnx").value_or("");
        ProcessOptions ff;
        const auto jpg = dir.path() / "frame.jpg";
        // `rate=1` with `-frames:v 1` yields a single still; `-nostdin` and `-y` keep ffmpeg from
        // waiting on a terminal, whether for keys or for leave to overwrite.
        ff.argv = {"ffmpeg",    "-nostdin", "-loglevel",
                   "error",     "-y",       "-f",
                   "lavfi",     "-i",       "testsrc=size=1920x1080:rate=1",
                   "-frames:v", "1",        jpg.string()};
        ff.timeout = std::chrono::seconds{60};
        if (auto f = run_process(ff); !f || !f->success()) error = "ffmpeg failed";
        jpeg1080 = read_file(jpg).value_or("");
    }
};
// Built on the first call, which each benchmark makes before its timed loop, so the model script
// and ffmpeg never count as measured time.
const Inputs& inputs() {
    static Inputs in;
    return in;
}

// Any size but 416 gets the 640 model, so a new Arg needs its own file and branch here. The
// reference points into the static inputs and stays valid after the call.
const std::string& model_of(std::size_t size) {
    return size == 416 ? inputs().nano416 : inputs().nano640;
}

// Loading the model, wrapping it and decoding the JPEG come before the loop, so an iteration holds
// one `detect` call and nothing else.
void SharedYoloxDetect(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    auto backend = YoloxBackend::load_sized(model_of(size), size, "yolox_bench_opencv");
    if (!backend) return state.SkipWithError(backend.error().c_str());
    // The backend is moved behind the shared lock, so the loop measures calls through the wrapper,
    // not on the bare backend.
    SharedYolox shared(std::make_shared<BreakableLock<YoloxBackend>>(std::move(*backend)),
                       "yolox_bench_opencv");
    auto frame = decode_jpeg(inputs().jpeg1080, UtcTime{});
    if (!frame) return state.SkipWithError(frame.error().c_str());
    for (auto _ : state) {
        auto out = shared.detect(*frame);
        if (!out) return state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    // A rate counter is divided by the elapsed time: 50 iterations in 2 s show as 25 frames/s.
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because the engine works on 2 threads and the calling thread's CPU time would leave
// out what the other one does.
BENCHMARK(SharedYoloxDetect)->Arg(416)->Arg(640)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareForward(benchmark::State& state) {
    const auto size = std::int64_t(state.range(0));
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    auto model = onnx_engine::Model::parse(model_of(std::size_t(size)));
    if (!model) return state.SkipWithError(model.error().c_str());
    // The input is fixed to one batch of three square planes before the run; at 416 that is 3 x
    // 416 x 416 = 519,168 floats.
    if (!model->declare_input(0, onnx_engine::ElementType::Float32, {1, 3, size, size}))
        return state.SkipWithError("declare failed");
    auto frame = decode_jpeg(inputs().jpeg1080, UtcTime{});
    if (!frame) return state.SkipWithError(frame.error().c_str());
    // Letterboxed once, outside the loop. Each run gets this same tensor, so the gap to
    // SharedYoloxDetect at the same size is the cost of what surrounds the engine.
    std::vector<onnx_engine::Tensor> in{{onnx_engine::ElementType::Float32,
                                         {1, 3, size, size},
                                         yolox_letterbox(*frame, std::size_t(size)).tensor,
                                         {}}};
    for (auto _ : state) {
        auto out = model->run(in);
        if (!out) return state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BareForward)->Arg(416)->Arg(640)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child does the timing; this function hands it files, reads one JSON object from its output
// and reports that figure as its own. Starting node and loading the model therefore stay out of
// the time shown.
void OnnxRuntime(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    const std::filesystem::path ort = PLENWARTH_SOURCE_DIR "/bench/ort";
    if (!std::filesystem::exists(ort / "node_modules/onnxruntime-node/package.json"))
        return state.SkipWithError(
            "yardstick skipped: bench/ort/node_modules missing (make bench-ort)");
    auto frame = decode_jpeg(inputs().jpeg1080, UtcTime{});
    if (!frame) return state.SkipWithError(frame.error().c_str());
    const auto dir = inputs().dir.path();
    const auto model = dir / ("model_" + std::to_string(size) + ".onnx");
    const auto tensor = dir / ("tensor_" + std::to_string(size) + ".f32");
    const auto values = yolox_letterbox(*frame, size).tensor;
    // The tensor goes out as bare floats in the machine's byte order, with no header or shape, so
    // the size travels beside it as an argument. At 416 the file is 519,168 x 4 = 2,076,672 bytes.
    if (!write_file_atomic(model, model_of(size)) ||
        !write_file_atomic(tensor, std::string_view(reinterpret_cast<const char*>(values.data()),
                                                    values.size() * sizeof(float))))
        return state.SkipWithError("cannot write the yardstick's inputs");
    ProcessOptions node;
    node.argv = {"node", (ort / "ort_bench.js").string(), model.string(), std::to_string(size),
                 tensor.string()};
    node.timeout = std::chrono::seconds{120};
    for (auto _ : state) {
        auto run = run_process(node);
        // No result at all means node could not be run to an end and reads as a skip; a run that
        // ended badly reads as a failure, with the start of its error output, cut to 300
        // characters to keep the report legible.
        if (!run) {
            const auto text = "yardstick skipped: node: " + run.error();
            return state.SkipWithError(text.c_str());
        }
        if (!run->success()) {
            const auto text = "yardstick failed: " + run->err.substr(0, 300);
            return state.SkipWithError(text.c_str());
        }
        // With exceptions off, text that is not JSON parses to a discarded value, which is not an
        // object. The tests must keep this order: indexing a const object by a key it lacks is
        // undefined.
        const auto line = nlohmann::json::parse(run->out, nullptr, false);
        if (!line.is_object() || !line.contains("frames_per_s") ||
            !line["frames_per_s"].is_number())
            return state.SkipWithError("yardstick printed no figure");
        const double fps = line["frames_per_s"].get<double>();
        // Turns the rate back into time per frame: 25 frames/s gives 0.04 s, shown as 40 ms. A
        // rate of zero is reported as zero time instead of dividing by it.
        state.SetIterationTime(fps > 0 ? 1.0 / fps : 0.0);
        state.counters["frames_per_s"] = fps;
    }
}
// One child run per size; the time shown is ONNX Runtime's per frame.
BENCHMARK(OnnxRuntime)
    ->Arg(416)
    ->Arg(640)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void DecodeJpeg1080p(benchmark::State& state) {
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(decode_jpeg(inputs().jpeg1080, UtcTime{}));
}
BENCHMARK(DecodeJpeg1080p)->Unit(benchmark::kMillisecond);

// Takes the same JPEG bytes as DecodeJpeg1080p, so the two times can be divided directly.
void TurboJpegAlone(benchmark::State& state) {
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(decode_jpeg_rgb(inputs().jpeg1080));
}
BENCHMARK(TurboJpegAlone)->Unit(benchmark::kMillisecond);

// The fixed seed gives the same boxes and jitter from run to run, so results can be compared.
void TrackerUpdate50(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 0.9f), jitter(-0.005f, 0.005f);
    std::vector<TrackInput> boxes;
    // Corners start below 0.9 and boxes are 0.08 by 0.1, so they begin inside the unit frame. The
    // first label alternates, 25 of each.
    for (int i = 0; i < 50; ++i) {
        const float x = pos(rng), y = pos(rng);
        boxes.push_back(
            {i % 2 ? "person" : "vehicle", "person", {x, y, x + 0.08f, y + 0.1f}, 0.9f});
    }
    ByteTracker tracker;
    double now = 0.0;
    for (auto _ : state) {
        // Each edge moves by at most 0.005 against a width of 0.08, so a box still overlaps its
        // previous place. The moves add up, and these 200 draws are part of the measured time.
        for (auto& b : boxes)
            for (auto& v : b.bbox) v += jitter(rng);
        // The clock advances before the call, so updates see 0.2, 0.4 and so on, five a second.
        // The tracker is kept across iterations and so works with tracks it already holds.
        benchmark::DoNotOptimize(tracker.update(boxes, now += 0.2));
    }
}
BENCHMARK(TrackerUpdate50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenwarth::vision
