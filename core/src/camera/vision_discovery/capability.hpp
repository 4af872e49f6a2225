#pragma once
// The discovery capability segment of the hub status body and its reported
// mark per hub row.
//
// The segment {"supports_nvr_discovery": true} goes to each hub row once per
// process: offered until marked for that row. The marks live in memory only.
// Thread-safe; every call is short.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace plenwarth::vision_discovery {

// Whether the device ledger asks for the segment: the station claims and
// runs discovery jobs from the cloud (the network-recorder job loop).
inline constexpr bool kLedgerOffersDiscovery = true;

// {"supports_nvr_discovery": true} until marked for `hub_row_id` (compared
// byte for byte); nothing once marked. Changes nothing.
std::optional<nlohmann::json> discovery_capability_segment_for(std::string_view hub_row_id);

// Records that the segment reached `hub_row_id`.
void mark_discovery_capability_reported(std::string_view hub_row_id);

// Whether the segment was marked for `hub_row_id` in this process.
bool discovery_capability_reported(std::string_view hub_row_id);

// Copies the segment's top-level members into `body` when both are objects.
nlohmann::json merge_discovery_capability_segment(nlohmann::json body,
                                                  const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth::vision_discovery
