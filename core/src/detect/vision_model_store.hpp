#pragma once
// The vision model files: where they lie, which file each of the seven model
// names means, and the digest check that lets only the pinned builds load.
//
// The store only reads. `verified_model` reads a file once, hashes those bytes
// and hands the same bytes back, so a backend loads exactly what was checked
// (a file swapped in after the check is never loaded). `model_path` keeps the
// path-only contract for callers that need no bytes.
//
// The pins (name -> SHA-256) are a build setting compiled into the program
// (cmake/vision_model_pins.cmake); every function that checks a digest takes
// the pin table as a parameter. The process-wide model caches of the backends
// use `active_model_pins`: the compiled table, unless a caller installed
// another one before the caches first asked (tests, the probe's --pin).
//
// All functions are thread-safe; the directories are read from the
// environment on every call.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::vision {

// One row of the compiled pin table.
struct CompiledPin {
    std::string_view name;
    std::string_view sha256;
};
// The table compiled into this build, one row per model name.
std::span<const CompiledPin> compiled_model_pins();

// A pin: the model name and the lower-case hexadecimal SHA-256 of its file.
struct ModelPin {
    std::string name;
    std::string sha256;
    bool operator==(const ModelPin&) const = default;
};

// The seven model names and their file names, in table order.
struct ModelFile {
    std::string_view name;
    std::string_view file;
};
std::span<const ModelFile> model_files();

// The compiled table as pins.
std::vector<ModelPin> compiled_pins();

// The table the process-wide caches use. The first call freezes it.
const std::vector<ModelPin>& active_model_pins();
// Makes `pins` the table of the process-wide caches. False (and nothing
// changes) when the caches already asked for the table.
bool install_model_pins(std::vector<ModelPin> pins);

// `VISION_MODEL_DIR` when set, valid and not empty; else
// $HOME/.cache/trevolan-vision/models ("." in place of an unset HOME).
std::filesystem::path models_dir();

// The folder under the vision cache: the variable `env_name` when set, valid
// UTF-8 and not empty; else $HOME (or ".") joined with ".cache",
// "trevolan-vision" and `leaf`.
std::filesystem::path vision_cache_dir(const char* env_name, std::string_view leaf);

// A model file whose content matched its pin: the path and the bytes read.
struct VerifiedModel {
    std::filesystem::path path;
    std::string bytes;
};

// Looks the name up (exact, case-sensitive); reads the whole file once and
// compares sha256_hex of those bytes with the name's pin. An unknown name or a
// name without a pin: absent without touching the file system. An unreadable
// or missing file: absent, nothing logged. A mismatch: the warning
// "vision: {file} 哈希与钉版不符，拒载（路径 {path}）" and absent.
std::optional<VerifiedModel> verified_model(std::string_view name, std::span<const ModelPin> pins);

// The path of a verified model file (verified_model without the bytes).
std::optional<std::filesystem::path> model_path(std::string_view name,
                                                std::span<const ModelPin> pins);

}  // namespace plenwarth::vision
