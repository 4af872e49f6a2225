/*
 * Chooses the base address for release downloads: a valid environment override wins, and an unset
 * or rejected one falls back to the build's own.
 */
#include "upgrade/download_base.hpp"

#include <cstdlib>

#include "base/build_info.hpp"
#include "config/api_base.hpp"

namespace plenwarth::upgrade {

std::string download_base() {
    if (const char* env = std::getenv("PLENWARTH_DOWNLOAD_BASE")) {
        if (auto base = validate_diag_api_base(env)) return *base;
    }
    return std::string(build_download_base());
}

}  // namespace plenwarth::upgrade
