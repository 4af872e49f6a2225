/*
 * Maps model names to files, finds the cache folder, and returns a model's bytes only when their
 * SHA-256 equals the pin for that name. verified_model resolves both file and pin before it reads;
 * model_path goes through it and drops the bytes. The pin table is the shared state: it sits
 * behind a mutex and is set once, by install_model_pins or by the first active_model_pins call, so
 * an installer has to run before the first reader.
 */
#include "detect/vision_model_store.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace plenwarth::vision {

namespace {

constexpr std::array<ModelFile, 7> kFiles{{
    {"yolox_nano", "yolox_nano.onnx"},
    {"yolox_s", "yolox_s.onnx"},
    {"yolox_m", "yolox_m.onnx"},
    {"picodet_s", "picodet_s_416_coco_lcnet_nopost.onnx"},
    {"ppyoloe_plus_s", "ppyoloe_plus_s_nopost.onnx"},
    {"dinov2_vits14", "dinov2_vits14.onnx"},
    {"rtmpose_m", "rtmpose_m_256x192.onnx"},
}};

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    return std::string(value);
}

struct ActivePins {
    std::mutex mutex;
    std::optional<std::vector<ModelPin>> pins;  // set: frozen
};
ActivePins& active() {
    static ActivePins a;
    return a;
}

}  // namespace

std::span<const ModelFile> model_files() { return kFiles; }

std::vector<ModelPin> compiled_pins() {
    std::vector<ModelPin> out;
    for (const auto& row : compiled_model_pins())
        out.push_back({std::string(row.name), std::string(row.sha256)});
    return out;
}

const std::vector<ModelPin>& active_model_pins() {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    if (!a.pins) a.pins = compiled_pins();
    // The reference is used after the lock is released; this holds because a table once set is
    // never replaced or cleared.
    return *a.pins;
}

bool install_model_pins(std::vector<ModelPin> pins) {
    auto& a = active();
    std::lock_guard lock(a.mutex);
    // A second install fails too, even if nobody has read the table yet.
    if (a.pins) return false;
    a.pins = std::move(pins);
    return true;
}

std::filesystem::path vision_cache_dir(const char* env_name, std::string_view leaf) {
    // The variable names the complete folder; `leaf` is added only to the HOME path.
    if (auto dir = usable_env(env_name)) return std::filesystem::path(*dir);
    const auto home = usable_env("HOME");
    return std::filesystem::path(home ? *home : std::string(".")) / ".cache" / "trevolan-vision" /
           std::string(leaf);
}

std::filesystem::path models_dir() { return vision_cache_dir("VISION_MODEL_DIR", "models"); }

std::optional<VerifiedModel> verified_model(std::string_view name, std::span<const ModelPin> pins) {
    const ModelFile* file = nullptr;
    for (const auto& f : kFiles)
        if (f.name == name) file = &f;
    if (!file) return std::nullopt;
    const ModelPin* pin = nullptr;
    // With no break, the last pin wins when a name appears twice.
    for (const auto& p : pins)
        if (p.name == name) pin = &p;
    if (!pin) return std::nullopt;
    auto path = models_dir() / std::string(file->file);
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    if (sha256_hex(*bytes) != pin->sha256) {
        spdlog::warn("vision: {} 哈希与钉版不符，拒载（路径 {}）", file->file, path.string());
        return std::nullopt;
    }
    return VerifiedModel{std::move(path), std::move(*bytes)};
}

std::optional<std::filesystem::path> model_path(std::string_view name,
                                                std::span<const ModelPin> pins) {
    // Costs a full read and hash on each call, although only the path is kept.
    auto model = verified_model(name, pins);
    if (!model) return std::nullopt;
    return std::move(model->path);
}

}  // namespace plenwarth::vision
