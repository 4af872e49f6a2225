/*
 * Works out where a shared module may lie and opens the first file that loads and that the
 * caller's check accepts. The path helpers only build the list, in order of preference;
 * load_module walks it and keeps the latest failure as the reason to report.
 */
#include "base/module_load.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

namespace plenwarth {

std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable,
                                                     std::string_view file) {
    const auto dir = executable.parent_path();
    return {dir / file, dir.parent_path() / "lib" / "plenwarth" / file};
}

void* module_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

std::vector<std::filesystem::path> engine_module_files(std::string_view file,
                                                       const char* override_env,
                                                       std::string_view build_file) {
    // A variable set to an empty string counts as unset.
    if (const char* named = std::getenv(override_env); named && *named)
        return {std::filesystem::path(named)};
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto files = module_candidates(exe, file);
    if (!build_file.empty()) files.emplace_back(build_file);
    return files;
}

std::string load_module(const std::vector<std::filesystem::path>& candidates, std::string_view file,
                        const ModuleTake& take) {
    std::string why;
    for (const auto& path : candidates) {
        std::error_code ec;
        // Skipped without touching `why`, so a missing later candidate never hides why an earlier
        // one failed.
        if (!std::filesystem::exists(path, ec)) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror clears its message when called, so it is read once and kept.
            const char* err = ::dlerror();
            why = err ? err : path.string();
            continue;
        }
        // A refused module stays loaded: unloading code whose static objects
        // may have started is not worth the risk for a file that is wrong anyway.
        auto refused = take(handle);
        if (refused.empty()) return {};
        why = path.string() + ": " + refused;
    }
    return why.empty() ? std::string(file) + " 未找到" : why;
}

}  // namespace plenwarth
