#pragma once
// The maker's own domains, one per brand id, and the default machine-API base.
// Both are values of the maker's deployment, fixed when the station is built
// (CMake cache variables PLENWARTH_DOMAIN_* and PLENWARTH_DEFAULT_MACHINE_API_BASE,
// compiled into base/build_info); the defaults lie under the reserved ".example"
// top-level domain.
#include <optional>
#include <span>
#include <string_view>

namespace plenwarth {

struct BrandDomain {
    std::string_view brand;   // "trevolan", "zorvella", "fennistock", "slatewing", "morvanta"
    std::string_view domain;  // lower case, exactly one dot
};

// The five rows, in the order above. Static storage; never fails.
std::span<const BrandDomain> brand_domains();

// The own domain of a brand id (exact, lower-case id); nothing for an unknown id.
std::optional<std::string_view> brand_domain(std::string_view brand);

// "https://wms." followed by the trevolan domain, without a path.
std::string_view default_machine_api_base();

}  // namespace plenwarth
