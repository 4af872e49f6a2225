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
//
//   plenwarth_vision_probe infer [--mode M] [--endpoint URL] [--context JSON] SNAPSHOT.jpg
//
// Runs one packing-check recognition on a snapshot file with the engine that
// the packing-video settings `inference_mode` M (default "local") and
// `inference_endpoint` URL (default empty) select; --context is the check
// plan's JSON text (none when not given). Prints one JSON line
// {"message", "raw" (when there is one), "status"}. Exit status: 0 for
// "ok", 1 for any other status or an unreadable file, 2 on bad usage.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "detect/inference.hpp"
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

int infer_usage(const std::string& why) {
    std::cerr << "plenwarth_vision_probe: " << why << "\n"
              << "usage: plenwarth_vision_probe infer [--mode M] [--endpoint URL] [--context JSON] "
                 "SNAPSHOT.jpg\n";
    return 2;
}

// One recognition of a snapshot file; see the top of this file.
int infer_command(const std::vector<std::string>& args) {
    std::string mode = "local", endpoint;
    std::optional<std::string> context;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--mode" && has_value) {
            mode = args[++i];
        } else if (a == "--endpoint" && has_value) {
            endpoint = args[++i];
        } else if (a == "--context" && has_value) {
            context = args[++i];
        } else if (a.starts_with("--")) {
            return infer_usage("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 1) return infer_usage("one snapshot file is needed");
    auto bytes = plenwarth::read_file(files[0]);
    if (!bytes) {
        std::cerr << "plenwarth_vision_probe: 读取快照失败：" << bytes.error().message() << "\n";
        return 1;
    }
    auto engine = plenwarth::inference::engine_for_config(mode, endpoint);
    const auto o = engine->infer({plenwarth::base64_encode(*bytes), context}, {});
    nlohmann::json line{{"status", o.status}, {"message", o.message}};
    if (o.raw) line["raw"] = *o.raw;
    std::cout << line.dump() << std::endl;
    return o.status == "ok" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "infer") return infer_command(args);
    if (args.empty() || args[0] != "detect")
        return usage("the commands are \"detect\" and \"infer\"");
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
