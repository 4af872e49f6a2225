#include "config/brand_domains.hpp"

#include <array>

// Builds outside CMake (fuzz targets) get the placeholders.
#ifndef PLENWARTH_DOMAIN_TREVOLAN
#define PLENWARTH_DOMAIN_TREVOLAN "trevolan.example"
#endif
#ifndef PLENWARTH_DOMAIN_ZORVELLA
#define PLENWARTH_DOMAIN_ZORVELLA "zorvella.example"
#endif
#ifndef PLENWARTH_DOMAIN_FENNISTOCK
#define PLENWARTH_DOMAIN_FENNISTOCK "fennistock.example"
#endif
#ifndef PLENWARTH_DOMAIN_SLATEWING
#define PLENWARTH_DOMAIN_SLATEWING "slatewing.example"
#endif
#ifndef PLENWARTH_DOMAIN_MORVANTA
#define PLENWARTH_DOMAIN_MORVANTA "morvanta.example"
#endif
#ifndef PLENWARTH_DEFAULT_MACHINE_API_BASE
#define PLENWARTH_DEFAULT_MACHINE_API_BASE "https://wms." PLENWARTH_DOMAIN_TREVOLAN
#endif

namespace plenwarth {
namespace {

constexpr std::array<BrandDomain, 5> kBrandDomains{{
    {"trevolan", PLENWARTH_DOMAIN_TREVOLAN},
    {"zorvella", PLENWARTH_DOMAIN_ZORVELLA},
    {"fennistock", PLENWARTH_DOMAIN_FENNISTOCK},
    {"slatewing", PLENWARTH_DOMAIN_SLATEWING},
    {"morvanta", PLENWARTH_DOMAIN_MORVANTA},
}};

constexpr std::string_view kDefaultMachineApiBase = PLENWARTH_DEFAULT_MACHINE_API_BASE;

// A lower-case name and a top-level label joined by exactly one dot.
constexpr bool domain_form_ok(std::string_view d) {
    std::size_t dots = 0;
    for (char c : d) {
        if (c == '.')
            ++dots;
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return dots == 1 && d.front() != '.' && d.back() != '.';
}

constexpr bool table_ok() {
    for (const auto& row : kBrandDomains)
        if (row.domain.empty() || !domain_form_ok(row.domain)) return false;
    return true;
}
static_assert(table_ok(), "each own domain must be lower case with exactly one dot");

constexpr bool default_base_ok() {
    std::string_view prefix = "https://wms.";
    return kDefaultMachineApiBase.starts_with(prefix) &&
           kDefaultMachineApiBase.substr(prefix.size()) == kBrandDomains[0].domain;
}
static_assert(default_base_ok(),
              "the default machine-API base must be https://wms.<trevolan domain>");

}  // namespace

std::span<const BrandDomain> brand_domains() { return kBrandDomains; }

std::optional<std::string_view> brand_domain(std::string_view brand) {
    for (const auto& row : kBrandDomains)
        if (row.brand == brand) return row.domain;
    return std::nullopt;
}

std::string_view default_machine_api_base() { return kDefaultMachineApiBase; }

}  // namespace plenwarth
