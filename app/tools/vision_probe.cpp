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
//
//   plenwarth_vision_probe observe --detector CODE --params JSON [--start UNIX --step S]
//                                  [--pin NAME=SHA256]... FRAME.jpg|-...
//
// Builds the catalogue's detector CODE, configures it with PARAMS merged over
// its defaults and observes one tick per argument ("-": a tick without a
// frame; a file that cannot be read or decoded is one too, with its
// "frame_error"), the ticks at START, START + S, ... (Unix seconds; START
// defaults to now, S to 1). One JSON line per tick: {"at", "frame",
// "observations"}, each observation {"active", "confidence" (null when
// absent), "detail", "event_type", "subject"}. Exit status: 0; 1 for an
// unknown detector; 2 on bad usage.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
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

// Replaces the pin of one model ("NAME=SHA256"); false for a malformed
// argument or an unknown name, with the reason in `why`.
bool apply_pin(std::vector<ModelPin>& pins, const std::string& pin, std::string& why) {
    const auto eq = pin.find('=');
    if (eq == std::string::npos) {
        why = "--pin wants NAME=SHA256";
        return false;
    }
    const auto name = pin.substr(0, eq);
    auto it =
        std::find_if(pins.begin(), pins.end(), [&](const ModelPin& p) { return p.name == name; });
    if (it == pins.end()) {
        why = "no model named \"" + name + "\"";
        return false;
    }
    it->sha256 = pin.substr(eq + 1);
    return true;
}

// Standard output carries the JSON lines only; the log goes to standard error.
void log_to_stderr() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "probe", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
}

int observe_usage(const std::string& why) {
    std::cerr << "plenwarth_vision_probe: " << why << "\n"
              << "usage: plenwarth_vision_probe observe --detector CODE --params JSON "
                 "[--start UNIX --step S] [--pin NAME=SHA256]... FRAME.jpg|-...\n";
    return 2;
}

nlohmann::json observation_json(const Observation& o) {
    return {{"active", o.active},
            {"confidence", o.confidence ? nlohmann::json(*o.confidence) : nlohmann::json()},
            {"detail", o.detail},
            {"event_type", o.event_type},
            {"subject", o.subject}};
}

int observe(const std::string& code, const nlohmann::json& params, std::int64_t start,
            std::int64_t step, const std::vector<std::string>& frames) {
    auto detector = build_detector(code);
    if (!detector) {
        std::cerr << "plenwarth_vision_probe: no detector \"" << code << "\"\n";
        return 1;
    }
    detector->configure(merged_params(detector->registration(), params));
    std::int64_t at = start;
    for (const auto& path : frames) {
        const auto now = UtcTime{} + std::chrono::seconds{at};
        nlohmann::json line{{"at", at},
                            {"frame", path == "-" ? nlohmann::json() : nlohmann::json(path)}};
        std::optional<FrameImage> frame;
        if (path != "-") {
            auto bytes = plenwarth::read_file(path);
            if (!bytes) {
                line["frame_error"] = "读取帧失败：" + bytes.error().message();
            } else if (auto decoded = decode_jpeg(*bytes, now); !decoded) {
                line["frame_error"] = decoded.error();
            } else {
                frame = std::move(*decoded);
            }
        }
        auto out = nlohmann::json::array();
        for (const auto& o : detector->observe(frame ? &*frame : nullptr, now))
            out.push_back(observation_json(o));
        line["observations"] = std::move(out);
        std::cout << line.dump() << "\n";
        at += step;
    }
    std::cout.flush();
    return 0;
}

// A whole number of seconds, or none.
std::optional<std::int64_t> seconds_arg(const std::string& text) {
    std::int64_t v = 0;
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
}

// The observe command; see the top of this file.
int observe_command(const std::vector<std::string>& args) {
    std::string code, why;
    nlohmann::json params = nlohmann::json::object();
    std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::int64_t step = 1;
    auto pins = compiled_pins();
    std::vector<std::string> frames;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--detector" && has_value) {
            code = args[++i];
        } else if (a == "--params" && has_value) {
            params = nlohmann::json::parse(args[++i], nullptr, false);
            if (params.is_discarded()) return observe_usage("--params wants JSON");
        } else if ((a == "--start" || a == "--step") && has_value) {
            const auto v = seconds_arg(args[++i]);
            if (!v) return observe_usage(a + " wants whole seconds");
            (a == "--start" ? start : step) = *v;
        } else if (a == "--pin" && has_value) {
            if (!apply_pin(pins, args[++i], why)) return observe_usage(why);
        } else if (a.starts_with("--")) {
            return observe_usage("unknown option " + a);
        } else {
            frames.push_back(a);
        }
    }
    if (code.empty()) return observe_usage("--detector CODE is required");
    if (frames.empty()) return observe_usage("no frames given");
    install_model_pins(pins);
    log_to_stderr();
    return observe(code, params, start, step, frames);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "infer") return infer_command(args);
    if (!args.empty() && args[0] == "observe") return observe_command(args);
    if (args.empty() || args[0] != "detect")
        return usage("the commands are \"detect\", \"infer\" and \"observe\"");
    std::string backend_name;
    auto pins = compiled_pins();
    std::vector<std::string> frames;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--backend" && i + 1 < args.size()) {
            backend_name = args[++i];
        } else if (a == "--pin" && i + 1 < args.size()) {
            std::string why;
            if (!apply_pin(pins, args[++i], why)) return usage(why);
        } else if (a.starts_with("--")) {
            return usage("unknown option " + a);
        } else {
            frames.push_back(a);
        }
    }
    if (backend_name.empty()) return usage("--backend NAME is required");
    if (frames.empty()) return usage("no frames given");
    install_model_pins(pins);
    log_to_stderr();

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
