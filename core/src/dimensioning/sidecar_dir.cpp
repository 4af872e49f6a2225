/*
 * Finds the directory that holds the sidecar script. A configured directory wins; otherwise fixed
 * places near the executable and then the working directory are probed in order, and the first
 * that passes the script and permission checks is used. SidecarSearch carries the two starting
 * points, so a caller can supply its own instead of the process's.
 */
#include "dimensioning/sidecar_dir.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {
namespace fs = std::filesystem;

namespace {

constexpr const char* kScript = "sidecar_main.py";

// Owner must be the effective user or root, with no write bit for group or others: mode 0755
// passes, 0775 does not.
bool owned_and_closed(const struct stat& st) {
    const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
    return ours && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The static set lasts for the whole process, so repeated lookups log each directory once.
void warn_once(const fs::path& dir) {
    static std::mutex mutex;
    static std::set<std::string> warned;  // guarded by mutex
    std::lock_guard lock(mutex);
    if (warned.insert(dir.string()).second)
        spdlog::warn("量方 sidecar 候选目录权限过宽，已跳过：{}", path_text(dir));
}

// Whether the candidate holds the script and may be trusted with running it.
bool candidate_holds_script(const fs::path& dir) {
    struct stat script {};
    if (::stat((dir / kScript).c_str(), &script) != 0 || !S_ISREG(script.st_mode)) return false;
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) return false;
    // The folder is checked as well as the script, because write access to a directory is enough
    // to replace the files in it.
    if (owned_and_closed(script) && owned_and_closed(folder)) return true;
    warn_once(dir);
    return false;
}

}  // namespace

SidecarSearch SidecarSearch::current() {
    SidecarSearch where;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A path that cannot be read stays unset, and its candidates are then left out.
    if (!ec && exe.has_parent_path()) where.exe_dir = exe.parent_path();
    fs::path cwd = fs::current_path(ec);
    if (!ec) where.cwd = cwd;
    return where;
}

std::optional<fs::path> resolve_sidecar_dir(const DimensioningSection& section,
                                            const SidecarSearch& where) {
    if (section.sidecar_dir) {
        std::string_view dir = trim(*section.sidecar_dir);
        // A blank setting falls through to the search. Any other is returned without being probed.
        if (!dir.empty()) return fs::path(std::string(dir));
    }
    std::vector<fs::path> candidates;
    if (where.exe_dir) {
        candidates.push_back(*where.exe_dir / "sidecar");
        candidates.push_back(*where.exe_dir / "resources" / "sidecar");
        // The root directory is its own parent, so this skips a pointless candidate there.
        if (where.exe_dir->has_parent_path() && where.exe_dir->parent_path() != *where.exe_dir)
            candidates.push_back(where.exe_dir->parent_path() / "Resources" / "sidecar");
    }
    if (where.cwd) {
        candidates.push_back(*where.cwd / "plenwarth" / "sidecar");
        candidates.push_back(*where.cwd / "sidecar");
    }
    for (const auto& dir : candidates)
        if (candidate_holds_script(dir)) return dir;
    return std::nullopt;
}

std::optional<fs::path> resolve_sidecar_dir(const DimensioningSection& section) {
    return resolve_sidecar_dir(section, SidecarSearch::current());
}

}  // namespace plenwarth::dimensioning
