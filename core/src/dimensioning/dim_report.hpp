#pragma once
// The dimensioning report's segment of the hub status body, its fingerprint
// and its reported mark per hub row.
//
// This build has no dimensioning report yet: both segment functions give
// nothing, so no hub row is told about measuring devices the station does
// not run. The marks are kept already, so the status ladder uses them as it
// will once the report exists. Thread-safe; every call is short.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dim_report {

// An unchanged segment is offered again this long after it was marked.
inline constexpr std::chrono::seconds kRepeatAfter{600};

struct DimSegment {
    nlohmann::json segment = nlohmann::json::object();
    std::uint64_t fingerprint = 0;
};

// The segment for `hub_row_id`, or nothing when the same fingerprint was
// marked for that row less than kRepeatAfter ago (or there is no report).
std::optional<DimSegment> dim_segment_for(const HubConfig& cfg, std::string_view hub_row_id,
                                          const Clock& clock = *system_clock());

// The segment with no repeat check (nothing when there is no report).
std::optional<DimSegment> dim_segment_fresh(const HubConfig& cfg);

// Records that the segment with `fingerprint` reached `hub_row_id` now.
void mark_dim_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                       const Clock& clock = *system_clock());

// Whether `fingerprint` was marked for `hub_row_id` less than kRepeatAfter ago.
bool dim_recently_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                           const Clock& clock = *system_clock());

// Copies the segment's top-level members into `body` when both are objects.
nlohmann::json merge_dim_segment(nlohmann::json body, const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth::dim_report
