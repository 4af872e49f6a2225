#pragma once
// A private folder under /tmp for fuzz targets that read what they write as
// files: made once per process (`prefix` names it), removed at exit.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace plenwarth::fuzz {

template <const char* Prefix>
const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = std::string("/tmp/") + Prefix + "-XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_folder<Prefix>(), ec);
        });
        return std::filesystem::path(made);
    }();
    return dir;
}

}  // namespace plenwarth::fuzz
