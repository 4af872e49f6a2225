#include "dimensioning/upload_client.hpp"

#include "base/text.hpp"
#include "config/config.hpp"

namespace plenwarth::dimensioning {

std::optional<std::string> api_base_of(const HubConfig& config) {
    for (const auto* base : {&config.dimensioning.api_base, &config.cloud.api_base})
        if (*base && !trim(**base).empty()) return *base;
    return std::nullopt;
}

}  // namespace plenwarth::dimensioning
