#pragma once
// The dimensioning upload client. So far: where its API base comes from.
#include <optional>
#include <string>

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

// `dimensioning.api_base` when it holds a character that is not white space,
// else `cloud.api_base` by the same test; returned as stored.
std::optional<std::string> api_base_of(const HubConfig& config);

}  // namespace plenwarth::dimensioning
