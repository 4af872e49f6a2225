#include "dimensioning/sidecar_dir.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

SidecarSearch SidecarSearch::current() {
    SidecarSearch s;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
    const fs::path cwd = fs::current_path(ec);
    if (!ec) s.cwd = cwd;
    return s;
}

std::optional<fs::path> resolve_sidecar_dir(const DimensioningSection& section,
                                            const SidecarSearch& where) {
    if (section.sidecar_dir) {
        const auto dir = trim(*section.sidecar_dir);
        if (!dir.empty()) return fs::path(std::string(dir));
    }
    std::vector<fs::path> candidates;
    if (where.exe_dir) {
        candidates.push_back(*where.exe_dir / "sidecar");
        candidates.push_back(*where.exe_dir / "resources" / "sidecar");
        if (where.exe_dir->has_parent_path() && where.exe_dir->parent_path() != *where.exe_dir)
            candidates.push_back(where.exe_dir->parent_path() / "Resources" / "sidecar");
    }
    if (where.cwd) {
        candidates.push_back(*where.cwd / "plenwarth" / "sidecar");
        candidates.push_back(*where.cwd / "sidecar");
    }
    for (const auto& dir : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(dir / "sidecar_main.py", ec)) return dir;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_sidecar_dir(const DimensioningSection& section) {
    return resolve_sidecar_dir(section, SidecarSearch::current());
}

}  // namespace plenwarth::dimensioning
