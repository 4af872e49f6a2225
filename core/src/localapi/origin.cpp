#include "localapi/origin.hpp"

#include <array>

#include "base/text.hpp"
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

std::optional<std::string> brand_for_origin(std::string_view origin) {
    std::string_view rest = origin;
    if (auto pos = rest.find("://"); pos != std::string_view::npos) {
        rest.remove_prefix(pos + 3);
        if (auto next = rest.find("://"); next != std::string_view::npos)
            rest = rest.substr(0, next);
    }
    rest = rest.substr(0, std::min(rest.size(), rest.find_first_of(":/?#")));
    if (rest.empty()) return std::nullopt;
    const std::string host = to_lower_ascii(rest);
    // The four brands of the local API, tried in this order.
    constexpr std::array<std::string_view, 4> brands{"trevolan", "slatewing", "fennistock",
                                                     "zorvella"};
    for (std::string_view brand : brands) {
        auto domain = brand_domain(brand);
        if (!domain || domain->empty()) continue;
        if (host == *domain) return std::string(brand);
        if (host.size() > domain->size() && host.ends_with(*domain) &&
            host[host.size() - domain->size() - 1] == '.')
            return std::string(brand);
    }
    return std::nullopt;
}

}  // namespace plenwarth
