#pragma once
// The brand icons carried by the program and the default manifest listing them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/brand_domains.hpp"

namespace plenwarth {

// The default icon-pack manifest (valid; its sizes and digests are those of
// the built-in icons) for the maker's domains this station was built with
// (brand_domains()): made once, on first use.
std::string_view builtin_manifest_json();
// The same for any brand-domain table: the bare domain of each of the four
// brands, "app.", "wms.", "oms.", "tms.", "scan.", "pack.", "admin." and
// "portal." under trevolan's, "app." under zorvella's and slatewing's, each
// mapped to its brand's icon. Brands missing from the table are left out.
std::string builtin_manifest_for(std::span<const BrandDomain> domains);
// Bytes of a built-in icon by file name ("trevolan.png", "zorvella.png",
// "fennistock.png", "slatewing.png"); nothing for any other name.
std::optional<std::string_view> builtin_icon(std::string_view file);

}  // namespace plenwarth
