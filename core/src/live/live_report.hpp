#pragma once
// The process-wide live health book: restart counts of the supervised cloud
// tasks and the live claims seen but not yet started.
//
// One book per process, behind its own lock; every call is short and never
// fails.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth::live_report {

// A pending claim is dropped from the book after this long ...
inline constexpr std::chrono::seconds kPendingClaimDrop{600};
// ... and reported as due once it waited this long.
inline constexpr std::chrono::seconds kPendingClaimDue{20};

// Adds one to the restart count of `task_name`.
void note_task_restart(std::string_view task_name);

// ---- the diagnostic upload round's members ------------------------------
// A finished upload round: stores the queue depth; a success also stores the
// time (UTC RFC 3339 with "+00:00", fraction only when not zero) as the last
// good flush and resets the failure streak, a failure adds one to it.
void note_diag_flush(bool ok, std::uint64_t queue_depth, const Clock& clock = *system_clock());
// A round with nothing to send: stores the depth only.
void note_diag_queue_depth(std::uint64_t queue_depth);
// Whether the back end has switched diagnostic reporting off.
void note_diag_reporting_disabled(bool disabled);
// Failed upload rounds in a row.
std::uint64_t diag_flush_fail_streak();

struct DiagHealth {
    std::optional<std::string> last_flush_ok_at;
    std::uint64_t flush_fail_streak = 0;
    std::uint64_t queue_depth = 0;
    bool reporting_disabled = false;
    bool operator==(const DiagHealth&) const = default;
};

// Notes the live session `session_id` of hub row `hub_row_id` as pending,
// seen now. The book holds one claim per session: a second note of the same
// session, whatever row it names, keeps the first row and time.
void watch_note_pending_claim(std::string_view hub_row_id, std::string_view session_id,
                              const Clock& clock = *system_clock());

struct PendingClaim {
    std::string hub_row_id;
    std::string session_id;
    MonoTime seen_at;
    bool operator==(const PendingClaim&) const = default;
};

struct LiveHealthSnapshot {
    std::map<std::string, std::uint64_t> task_restarts;
    // Pending claims younger than the drop time, oldest first.
    std::vector<PendingClaim> pending_claims;
    // Those of them that waited at least the due time.
    std::vector<PendingClaim> due_claims;
    DiagHealth diag;
};

// The book as of `clock`'s now; claims past the drop time leave the book.
LiveHealthSnapshot snapshot(const Clock& clock = *system_clock());

// Empties the book (tests; a station never calls it).
void reset_for_tests();

// The live health segment of the hub status body for `hub_row_id`. Nothing
// until the station keeps live rows for a hub; no reported mark.
std::optional<nlohmann::json> live_segment_for(std::string_view hub_row_id);

// Copies the segment's top-level members into `body` when both are objects.
nlohmann::json merge_live_segment(nlohmann::json body,
                                  const std::optional<nlohmann::json>& segment);

}  // namespace plenwarth::live_report
