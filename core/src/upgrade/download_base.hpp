#pragma once
// Where the release manifests and packages come from.
#include <string>
#include <string_view>

namespace plenwarth::upgrade {

// Manifest of the desktop application's releases (the update check).
inline constexpr std::string_view kAppManifestPath = "/downloads/plenwarth/latest.json";
// Manifest the rollback cache and the remote upgrade poll read.
inline constexpr std::string_view kHubManifestPath = "/downloads/hub/latest.json";

// The environment variable PLENWARTH_DOWNLOAD_BASE when it passes
// validate_diag_api_base (trimmed, trailing "/" removed), else the build's
// download base. Read at every call.
std::string download_base();

}  // namespace plenwarth::upgrade
