#pragma once
// Facts fixed when the station is built: the version (the CMake project
// version) and the brand settings of the maker's deployment (cmake/brand.cmake).
// They live in one generated source, so changing one recompiles that file only;
// every user asks these accessors instead of a compile definition.
#include <string_view>

namespace plenwarth {

// The station's version text, e.g. "1.4.0": what hub.info, diagnostic events,
// the environment report and the start-up probe show.
std::string_view build_version();

// The brand id this build stamps into a new configuration.
std::string_view build_brand_id();

// The own domain of each brand id (lower case, exactly one dot; checked when
// the build is configured and again when build_info is compiled).
struct BuildDomains {
    std::string_view trevolan;
    std::string_view zorvella;
    std::string_view fennistock;
    std::string_view slatewing;
    std::string_view morvanta;
};
const BuildDomains& build_domains();

// "https://wms." followed by the trevolan domain, without a path.
std::string_view build_default_machine_api_base();

// The brand text burnt into evidence downloads: letters, digits, "." and "-"
// only (checked when the build is configured and when build_info compiles).
std::string_view build_watermark_brand_text();

// The base address of the release manifests and packages (the build setting
// PLENWARTH_DOWNLOAD_BASE; by default "https://download." and the trevolan
// domain), without a trailing "/".
std::string_view build_download_base();

// The public key release packages are signed with (the build setting
// PLENWARTH_UPDATE_PUBKEY: Base64 of 32 raw Ed25519 bytes); empty when the
// build has none.
std::string_view build_update_pubkey();

// The file names the dynamic loader opens the libraries by that the station
// opens on first use (base/lazy_library.hpp), taken from the libraries the
// build found: "libarchive.so.13" for the release installer,
// "libavahi-client.so.3" for the mDNS browser, "libicuuc.so.72" for charset
// conversion and character properties.
struct BuildLazyLibraries {
    std::string_view libarchive;
    std::string_view avahi_client;
    std::string_view icu_uc;
};
const BuildLazyLibraries& build_lazy_libraries();

}  // namespace plenwarth
