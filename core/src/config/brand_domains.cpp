#include "config/brand_domains.hpp"

#include <array>

#include "base/build_info.hpp"

namespace plenwarth {
namespace {

// The table over the build's domains (their form is checked where they are
// compiled, in build_info).
const std::array<BrandDomain, 5>& table() {
    static const std::array<BrandDomain, 5> rows = [] {
        const BuildDomains& d = build_domains();
        return std::array<BrandDomain, 5>{{
            {"trevolan", d.trevolan},
            {"zorvella", d.zorvella},
            {"fennistock", d.fennistock},
            {"slatewing", d.slatewing},
            {"morvanta", d.morvanta},
        }};
    }();
    return rows;
}

}  // namespace

std::span<const BrandDomain> brand_domains() { return table(); }

std::optional<std::string_view> brand_domain(std::string_view brand) {
    for (const auto& row : table())
        if (row.brand == brand) return row.domain;
    return std::nullopt;
}

std::string_view default_machine_api_base() { return build_default_machine_api_base(); }

}  // namespace plenwarth
