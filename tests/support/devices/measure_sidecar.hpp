#pragma once
// The measuring sidecar stand-in (tools/measure_sidecar) set up for a test: a
// sidecar folder holding "sidecar_main.py", with the stand-in program as the
// section's `python`. Faults go into "standin.json" of the folder; every run
// of the stand-in appends {argv, cwd, pid} to "standin-calls.jsonl" there.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/dimensioning_section.hpp"
#include "scene.hpp"

namespace plenwarth::test {

// The stand-in program in the build folder.
std::filesystem::path measure_sidecar_program();

class MeasureSidecar {
public:
    // Makes `dir` (mode 0700) with a "sidecar_main.py" (mode 0600).
    explicit MeasureSidecar(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return dir_; }
    // A section that runs the stand-in from this folder (enabled, "single").
    DimensioningSection section() const;
    // Writes standin.json (replacing it); an empty object clears every fault.
    void set_faults(const nlohmann::json& faults) const;
    // The runs logged so far, oldest first.
    std::vector<nlohmann::json> calls() const;
    // The argument lists after the script path of the runs logged so far.
    std::vector<std::vector<std::string>> call_args() const;
    // Makes "sidecar_main.py" a Python script that execs the stand-in, for a
    // section whose `python` is "python3".
    void use_python_entry() const;
    // Writes a scene's cloud, seen through (r, t) (p' = r p + t), as .npy.
    std::filesystem::path write_cloud(const std::string& name, const std::string& scene,
                                      std::int64_t seed,
                                      const sidecar_standin::Mat3& r = sidecar_standin::kIdentity,
                                      const sidecar_standin::Vec3& t = {0, 0, 0}) const;

private:
    std::filesystem::path dir_;
};

}  // namespace plenwarth::test
