#pragma once
// Where the measuring sidecar's entry script "sidecar_main.py" lives.
#include <filesystem>
#include <optional>

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// The places the search starts from; nothing where one cannot be learned.
struct SidecarSearch {
    std::optional<std::filesystem::path> exe_dir;  // folder of the running program
    std::optional<std::filesystem::path> cwd;      // working directory
    // The running process's (/proc/self/exe and the working directory).
    static SidecarSearch current();
};

// The sidecar directory. A `sidecar_dir` that is not blank is the answer as
// written (trimmed), unchecked. Otherwise the first of these holding a
// regular file "sidecar_main.py" (a link to one counts):
//   <exe_dir>/sidecar, <exe_dir>/resources/sidecar, <exe_dir>/../Resources/sidecar,
//   <cwd>/plenwarth/sidecar, <cwd>/sidecar.
// A searched candidate counts only when the script and its folder belong to
// this user or root and neither is writable by group or others: another
// user's script planted in a shared folder is never run. Such a candidate is
// skipped with the warning "量方 sidecar 候选目录权限过宽，已跳过：<dir>",
// logged once per folder. Never fails.
std::optional<std::filesystem::path> resolve_sidecar_dir(const DimensioningSection& section,
                                                         const SidecarSearch& where);
std::optional<std::filesystem::path> resolve_sidecar_dir(const DimensioningSection& section);

}  // namespace plenwarth::dimensioning
