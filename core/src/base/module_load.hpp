#pragma once
// The station's own shared modules: the desktop layer (libplenwarth_desktop.so)
// and the inference engine (libplenwarth_onnx.so). Each carries libraries a
// plain headless station never needs, so the program loads it with dlopen when
// it is first wanted, and never unloads it.
//
// A module lies beside the program in a build folder and in lib/plenwarth/
// of an install (bin/plenwarth beside lib/plenwarth/).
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

// Opens the first of `candidates` that exists (RTLD_NOW | RTLD_LOCAL) and that
// `take` accepts; a file that fails to load or that `take` refuses leaves the
// next one to try. Returns "" once a module was taken, else why none was: the
// loader's text of the last file that failed, "<path>: <take's reason>", or
// "<file> 未找到" when no candidate exists.
std::string load_module(const std::vector<std::filesystem::path>& candidates, std::string_view file,
                        const ModuleTake& take);

}  // namespace plenwarth
