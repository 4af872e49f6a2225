#include "support/devices/measure_sidecar.hpp"

#include <fstream>
#include <stdexcept>

#include "support/core/build_paths.hpp"

namespace plenwarth::test {
namespace fs = std::filesystem;

fs::path measure_sidecar_program() {
    return binary_dir() / "tools" / "measure_sidecar" / "measure_sidecar";
}

MeasureSidecar::MeasureSidecar(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(dir_ / "sidecar_main.py") << "# started through the stand-in\n";
    fs::permissions(dir_ / "sidecar_main.py", fs::perms::owner_read | fs::perms::owner_write);
}

DimensioningSection MeasureSidecar::section() const {
    DimensioningSection s;
    s.enabled = true;
    s.python = measure_sidecar_program().string();
    s.sidecar_dir = dir_.string();
    return s;
}

void MeasureSidecar::set_faults(const nlohmann::json& faults) const {
    std::ofstream(dir_ / "standin.json", std::ios::trunc) << faults.dump();
}

std::vector<nlohmann::json> MeasureSidecar::calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ / "standin-calls.jsonl");
    // A log that does not exist yet gives an empty list; a line that is not JSON makes parse()
    // throw.
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<std::vector<std::string>> MeasureSidecar::call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) {
        auto argv = call.at("argv").get<std::vector<std::string>>();
        // Drops the program and the script path: {python, sidecar_main.py, a, b} gives {a, b}, and
        // two entries or fewer give an empty list.
        out.emplace_back(argv.size() > 2 ? argv.begin() + 2 : argv.end(), argv.end());
    }
    return out;
}

void MeasureSidecar::use_python_entry() const {
    std::ofstream(dir_ / "sidecar_main.py", std::ios::trunc)
        << "import os, sys\n"
        << "prog = " << nlohmann::json(measure_sidecar_program().string()).dump() << "\n"
        << "os.execv(prog, [prog] + sys.argv)\n";
}

fs::path MeasureSidecar::write_cloud(const std::string& name, const std::string& scene,
                                     std::int64_t seed, const sidecar_standin::Mat3& r,
                                     const sidecar_standin::Vec3& t) const {
    auto cloud = sidecar_standin::make_scene(scene, seed);
    if (!cloud) throw std::runtime_error(cloud.error());
    sidecar_standin::transform(*cloud, r, t);
    const fs::path path = dir_ / name;
    if (auto w = sidecar_standin::write_npy(path, *cloud); !w) throw std::runtime_error(w.error());
    return path;
}

}  // namespace plenwarth::test
