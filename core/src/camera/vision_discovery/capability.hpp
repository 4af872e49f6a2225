#pragma once
// The discovery capability segment of the hub status body and its reported
// mark per hub row.
//
// The station declares {"supports_nvr_discovery": true} only once it can
// discover recorders; this build cannot yet, so the segment is never given.
// The mark is kept already. Thread-safe; every call is short.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace plenwarth::vision_discovery {

// Whether this build discovers recorders (and so declares it).
inline constexpr bool kSupportsNvrDiscovery = false;

// {"supports_nvr_discovery": true} until marked for `hub_row_id`; nothing
// when marked, and always nothing while the build cannot discover recorders.
std::optional<nlohmann::json> discovery_capability_segment_for(std::string_view hub_row_id);

// Records that the segment reached `hub_row_id`.
void mark_discovery_capability_reported(std::string_view hub_row_id);

// Whether the segment was marked for `hub_row_id` in this process.
bool discovery_capability_reported(std::string_view hub_row_id);

// Copies the segment's top-level members into `body` when both are objects.
nlohmann::json merge_discovery_capability_segment(nlohmann::json body,
                                                  const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth::vision_discovery
