#pragma once
// The station's own shared modules: the desktop layer (libplenwarth_desktop.so)
// and the inference engine (libplenwarth_onnx.so). Each carries libraries a
// plain headless station never needs, so the program loads it with dlopen when
// it is first wanted, and never unloads it.
//
// A module lies beside the program in a build folder and in lib/plenwarth/
// of an install (bin/plenwarth beside lib/plenwarth/).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

// Where module `file` may be for the program `executable`, in the order to try.
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable,
                                                     std::string_view file);

// Where one of the engine's modules may be for this process: the file the
// environment variable `override_env` names (then that one alone); else
// module_candidates() of the running program; last `build_file` when the
// build gives one (the test and benchmark programs live in other folders of
// the build than the module).
std::vector<std::filesystem::path> engine_module_files(std::string_view file,
                                                       const char* override_env,
                                                       std::string_view build_file);

// Takes a freshly opened module's entry points: "" when it has them all, else
// why not ("缺少入口").
using ModuleTake = std::function<std::string(void* handle)>;

// The address of `name` in an opened module, or null.
void* module_symbol(void* handle, const char* name);

// Takes a module's versioned entry table: the module exports
// `const Api* symbol(std::uint32_t version)`, and the table it gives starts
// with its version and size. "" with `out` set when the table is of
// `version` and of this build's size, else why not.
template <class Api>
std::string take_entry_table(void* handle, const char* symbol, std::uint32_t version,
                             const Api*& out) {
    using Entry = const Api* (*)(std::uint32_t);
    auto entry = reinterpret_cast<Entry>(module_symbol(handle, symbol));
    if (!entry) return "缺少入口";
    const Api* table = entry(version);
    if (!table || table->version != version || table->size != sizeof(Api))
        return "入口版本不符（需要第 " + std::to_string(version) + " 版）";
    out = table;
    return {};
}

// Opens the first of `candidates` that exists (RTLD_NOW | RTLD_LOCAL) and that
// `take` accepts; a file that fails to load or that `take` refuses leaves the
// next one to try. Returns "" once a module was taken, else why none was: the
// loader's text of the last file that failed, "<path>: <take's reason>", or
// "<file> 未找到" when no candidate exists.
std::string load_module(const std::vector<std::filesystem::path>& candidates, std::string_view file,
                        const ModuleTake& take);

}  // namespace plenwarth
