#include "base/module_load.hpp"

#include <dlfcn.h>

#include <system_error>

namespace plenwarth {

std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable,
                                                     std::string_view file) {
    const auto dir = executable.parent_path();
    return {dir / file, dir.parent_path() / "lib" / "plenwarth" / file};
}

std::string load_module(const std::vector<std::filesystem::path>& candidates, std::string_view file,
                        const ModuleTake& take) {
    std::string why;
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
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
