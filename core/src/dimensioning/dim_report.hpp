#pragma once
// Face of the dimensioning area. Used by: ledger/hub_status.cpp and
// ledger/inventory.cpp (the hub row's status body).
//
// The dimensioning segment of the hub row's status body: a small report of
// the station's dimensioning state, its fingerprint and, per hub row, the
// fingerprint last written there and when.
//
// The report (keys ascending when written): v (1), sent_at (collection time,
// RFC 3339 UTC "+00:00"), camera_mode ("single", "hiprec" or "dual_diag",
// else null), scene_type ("dock", "wrapping" or "packing_station", else
// null), calibration_state and calibration_state_b ("valid", "due",
// "invalid"), calibrated_at and calibrated_at_b (as stored, or null),
// valid_days, due_warn_days, calibration_due_warn, queued_uploads,
// evidence_pending_uploads, dead_letter_uploads, last_upload_success_at (the
// sync state's, or null), station_code, device_id, device_id_b.
//
// Fingerprint: SipHash-1-3 (zero key) of the compact report without sent_at,
// followed by one byte 0xFF; reports that differ only in sent_at share it.
//
// The book of marks lives in memory for the process (a restart offers every
// row the segment again); one mutex guards it, never held while files are
// read. Thread-safe.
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

// An unchanged segment is offered again this long after it was marked
// (599 whole seconds hold it back, 600 do not).
inline constexpr std::chrono::seconds kRepeatAfter{600};

// One collection of the report.
struct DimReport {
    nlohmann::json report = nlohmann::json::object();
    std::uint64_t fingerprint = 0;

    // Reads the dimensioning files beside config.toml (queues, dead letters,
    // sync state) at every call; missing files give zero counts and null
    // times. Never fails.
    static DimReport collect(const HubConfig& cfg, UtcTime now);
    // {"dim_status_report": report}
    nlohmann::json segment() const;
};

struct DimSegment {
    nlohmann::json segment = nlohmann::json::object();
    std::uint64_t fingerprint = 0;
};

// The segment for `hub_row_id`, or nothing when the same fingerprint was
// marked for that row less than kRepeatAfter ago. Collects at clock.now().
std::optional<DimSegment> dim_segment_for(const HubConfig& cfg, std::string_view hub_row_id,
                                          const Clock& clock = *system_clock());

// The segment with no repeat check (always given).
std::optional<DimSegment> dim_segment_fresh(const HubConfig& cfg,
                                            const Clock& clock = *system_clock());

// Records that the segment with `fingerprint` reached `hub_row_id` now.
void mark_dim_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                       const Clock& clock = *system_clock());

// Whether `fingerprint` was marked for `hub_row_id` less than kRepeatAfter ago.
bool dim_recently_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                           const Clock& clock = *system_clock());

// Copies the segment's top-level members into `body` when both are objects;
// otherwise `body` unchanged.
nlohmann::json merge_dim_segment(nlohmann::json body, const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth::dim_report
