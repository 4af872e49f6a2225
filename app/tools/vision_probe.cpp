// Runs a vision object backend on JPEG files, for trying the road by hand:
//
//   plenwarth_vision_probe detect --backend NAME [--pin NAME=SHA256]... FRAME.jpg...
//
// NAME is a YOLOX model ("yolox_nano", "yolox_s", "yolox_m") or an ONNX
// detection model ("picodet_s", "ppyoloe_plus_s"); the model file comes from
// VISION_MODEL_DIR (or the vision cache under HOME) and must match its pin.
// --pin replaces the build's pin of one model for this run (the probe only).
// Prints one JSON line per frame: {"backend", "frame", "objects"} or
// {"error", "frame"} ("backend_unavailable" when the model did not load).
// The log (a refused model file, a failed load) goes to standard error.
// Exit status: 0 when every frame was detected, 1 otherwise, 2 on bad usage.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "detect/vision_detect.hpp"
#include "detect/vision_onnx_backend.hpp"

namespace {

using namespace plenwarth::vision;

int usage(const std::string& why) {
    std::cerr << "plenwarth_vision_probe: " << why << "\n"
              << "usage: plenwarth_vision_probe detect --backend NAME [--pin NAME=SHA256]... "
                 "FRAME.jpg...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "detect") return usage("the only command is \"detect\"");
    std::string backend_name;
    auto pins = compiled_pins();
    std::vector<std::string> frames;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--backend" && i + 1 < args.size()) {
            backend_name = args[++i];
        } else if (a == "--pin" && i + 1 < args.size()) {
            const auto& pin = args[++i];
            const auto eq = pin.find('=');
            if (eq == std::string::npos) return usage("--pin wants NAME=SHA256");
            const auto name = pin.substr(0, eq);
            auto it = std::find_if(pins.begin(), pins.end(),
                                   [&](const ModelPin& p) { return p.name == name; });
            if (it == pins.end()) return usage("no model named \"" + name + "\"");
            it->sha256 = pin.substr(eq + 1);
        } else if (a.starts_with("--")) {
            return usage("unknown option " + a);
        } else {
            frames.push_back(a);
        }
    }
    if (backend_name.empty()) return usage("--backend NAME is required");
    if (frames.empty()) return usage("no frames given");
    install_model_pins(pins);
    // Standard output carries the JSON lines only; the log goes to standard error.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "probe", std::make_shared<spdlog::sinks::stderr_sink_mt>()));

    std::unique_ptr<ObjectDetectorBackend> backend;
    if (onnx_model_config(backend_name))
        backend = onnx_backend_for(backend_name);
    else if (backend_name.starts_with("yolox_"))
        backend = yolox_backend_for(backend_name);
    else
        return usage("unknown backend \"" + backend_name + "\"");

    int status = 0;
    for (const auto& path : frames) {
        nlohmann::json line{{"frame", path}};
        auto bytes = plenwarth::read_file(path);
        if (!backend) {
            line["error"] = "backend_unavailable";
        } else if (!bytes) {
            line["error"] = "读取帧失败：" + bytes.error().message();
        } else if (auto frame = decode_jpeg(*bytes, std::chrono::system_clock::now()); !frame) {
            line["error"] = frame.error();
        } else if (auto objects = backend->detect(*frame); !objects) {
            line["error"] = objects.error();
        } else {
            line["backend"] = backend->backend_name();
            line["objects"] = nlohmann::json::array();
            for (const auto& o : *objects)
                line["objects"].push_back(
                    {{"bbox", o.bbox}, {"label", o.label}, {"score", o.score}});
        }
        if (line.contains("error")) status = 1;
        std::cout << line.dump() << "\n";
    }
    std::cout.flush();
    return status;
}
