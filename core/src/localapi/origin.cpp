/*
 * Settles which web origin a local API request speaks for, and sorts origin texts into opaque ones
 * and those of a brand. The functions keep no state. The pair_begin and pair_complete handlers
 * first settle the origin and then refuse an opaque one, before a limiter entry or a proof is
 * keyed by it.
 */
#include "localapi/origin.hpp"

#include <array>

#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "config/brand_domains.hpp"

namespace plenwarth {

EffectiveOrigin effective_origin(const std::optional<std::string>& conn_origin,
                                 const std::optional<std::string>& claimed) {
    if (conn_origin) {
        if (!claimed || *claimed == *conn_origin) return *conn_origin;
        return OriginMismatch{};
    }
    if (claimed) return *claimed;
    return std::monostate{};
}

bool origin_is_opaque(std::string_view origin) {
    const std::string_view o = trim(origin);
    return equals_ascii_ci(o, "null") || starts_with_ci(o, "file:");
}

std::optional<std::string> brand_for_origin(std::string_view origin) {
    const std::string_view host_text = loose_host(origin);
    if (host_text.empty()) return std::nullopt;
    const std::string host = to_lower_ascii(host_text);
    // The four brands of the local API, tried in this order.
    constexpr std::array<std::string_view, 4> brands{"trevolan", "slatewing", "fennistock",
                                                     "zorvella"};
    for (std::string_view brand : brands) {
        auto domain = brand_domain(brand);
        // A brand without a configured domain is skipped, so the search moves on to the next brand
        // instead of matching the host against an empty domain.
        if (!domain || domain->empty()) continue;
        if (host_under_domain(host, *domain)) return std::string(brand);
    }
    return std::nullopt;
}

}  // namespace plenwarth
