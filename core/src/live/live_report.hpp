#pragma once
// The process-wide live health book: how relay-mode live viewing and the
// diagnostic upload are doing, and the session bookkeeping the live loop uses
// to notice overdue verdicts.
//
// Writers: the live loop (claim rounds, claim failures, watched sessions,
// relay-pending sessions, watchdog terminations), the signal handler (pending
// claims), the failed-session receipt (failed verdicts), the task supervisor
// (restarts) and the diagnostic upload (flushes, queue depth, the reporting
// switch). Readers: the ledger round (the status-row segment of a hub row)
// and the live loop (due lists, the heartbeat line).
//
// A face of the live area. Users: cloudsync/live_relay (claimed_live,
// live_receipts, live_sessions_task, relay_sessions), cloudsync/supervised,
// cloudsync/sync_table_signal, cloudsync/diag_task, diag/diag_upload,
// ledger/hub_status and ledger/inventory.
//
// One book per process, behind one mutex; every call holds it from start to
// end, is short, never waits on anything else and never fails. Nothing is
// stored on disk. Ages are whole monotonic seconds (each instant's fraction
// dropped) and never below zero.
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
// At most one heartbeat line per key in this period.
inline constexpr std::chrono::seconds kHeartbeatPeriod{300};

// ---- claim rounds ----------------------------------------------------------

// The facts of one cloud hub row. Created with zeros and absent texts the
// first time a round, a verdict or a watchdog termination names the row;
// never removed.
struct RowHealth {
    std::uint64_t rounds = 0;
    std::optional<std::string> last_round_at;  // UTC RFC 3339 with "+00:00"
    std::optional<std::string> last_claim_outcome;
    std::uint64_t last_claim_rows = 0;
    std::uint64_t claim_fetch_fail_streak = 0;
    std::uint64_t verdicts_active = 0;
    std::uint64_t verdicts_failed = 0;
    std::uint64_t watchdog_timeouts = 0;
    bool operator==(const RowHealth&) const = default;
};

// Records one claim round of `hub_row`: one more round, its time, outcome and
// claimed rows. "ok_rows" and "ok_empty" reset the fetch failure streak;
// "fetch_failed", "proof_invalid" and "proof_not_enrolled" add one to it; any
// other outcome ("machine_not_ready") leaves it.
void note_live_round(std::string_view hub_row, std::string_view outcome, std::uint64_t claimed_rows,
                     const Clock& clock = *system_clock());
// The row's failed claim fetches in a row; 0 for an unknown row.
std::uint64_t claim_fetch_fail_streak(std::string_view hub_row);

// What a failed claim fetch's error text means: the outcome for
// note_live_round, the sub-reason and the diagnostic code of its report.
struct ClaimFailureClass {
    std::string_view outcome;
    std::string_view sub_reason;
    std::string_view code;
    bool operator==(const ClaimFailureClass&) const = default;
};
// "HUB_PROOF_INVALID" anywhere in the text wins, then
// "HUB_PROOF_NOT_ENROLLED"; anything else is a plain fetch failure. Reads
// nothing of the book.
ClaimFailureClass claim_failure_class(std::string_view error_text);

// ---- session bookkeeping -----------------------------------------------------
// Three maps keyed by session id, each mark holding the session's hub row and
// a monotonic instant: pending claims (announced by a signal, not claimed
// yet), watched sessions (claimed, no verdict yet) and relay-pending sessions
// (started, waiting for proof that the relay push works).

// A signal announced `session_id` of `hub_row`. The first sight counts: a
// later note, whatever row it names, keeps the first row and time. Claims
// that reached the drop age leave the book first, so memory stays bounded
// when no live loop asks for the due list.
void watch_note_pending_claim(std::string_view hub_row, std::string_view session_id,
                              const Clock& clock = *system_clock());
// Removes the session's pending claim, if any.
void watch_forget_pending_claim(std::string_view session_id);
// Drops every pending claim aged kPendingClaimDrop or more at `now`, then
// gives the ids of those aged kPendingClaimDue or more (they stay). No order.
std::vector<std::string> pending_claims_due(MonoTime now);

// The station claimed the session: its pending claim goes, and it is watched
// from now unless already watched (the first claim time and row stay).
void watch_note_claimed(std::string_view hub_row, std::string_view session_id,
                        const Clock& clock = *system_clock());
// The watched sessions aged `verdict_deadline_secs` (live knob) or more at
// `now`. Entries stay. No order.
std::vector<std::string> watch_due_sessions(MonoTime now);

// The session's relay started and waits for push evidence. A watched session
// moves over with its own row and claim time (`hub_row` is then unused), so
// the deadline runs from the claim; an unknown one enters with `hub_row` and
// now; an already relay-pending one stays as it is.
void watch_note_relay_pending(std::string_view hub_row, std::string_view session_id,
                              const Clock& clock = *system_clock());
bool is_relay_pending(std::string_view session_id);
// The relay-pending sessions aged `verdict_deadline_secs` or more at `now`.
// Entries stay. No order.
std::vector<std::string> relay_pending_due(MonoTime now);
// Push evidence arrived: a relay-pending session leaves that set and counts
// one active verdict for its stored row (true). Otherwise false, nothing
// changes.
bool relay_confirm_verdict(std::string_view session_id);
// A verdict was reported: the session leaves the watch and the relay-pending
// set; no counter changes.
void watch_note_verdicted(std::string_view session_id);
// One more active or failed verdict for the row.
void note_verdict(std::string_view hub_row, bool active);
// One more session of the row ended by its own watchdog.
void note_watchdog_timeout(std::string_view hub_row);

// ---- supervised tasks and diagnostics ------------------------------------------

// Adds one to the restart count of `task_name`.
void note_task_restart(std::string_view task_name);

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

// ---- reading the book back ---------------------------------------------------

// The status-row segment of `hub_row`: {"live_status_report": {...}} with
// "v": 1, "sent_at" (now), the row's counters and texts (null when absent),
// "pending_verdicts" (the row's watched and relay-pending sessions), the
// diagnostic members, the restarts of the tasks "live" and "diag", and the
// frame pipeline's health object under "framepipe" when `framepipe` is one.
// Keys sorted. Nothing for an unknown row without a frame-pipeline object;
// an unknown row with one reports zeros (the row is not created).
//
// `framepipe` is the frame pipeline's health segment, which the caller (the
// ledger round's adapter) asks for before calling: this area does not reach
// into the pipeline.
std::optional<nlohmann::json> live_segment_for(std::string_view hub_row,
                                               const std::optional<nlohmann::json>& framepipe,
                                               const Clock& clock = *system_clock());

// Copies the segment's top-level members into `body` when both are objects;
// otherwise gives `body` back unchanged.
nlohmann::json merge_live_segment(nlohmann::json body,
                                  const std::optional<nlohmann::json>& segment);

// True, and the key's period restarted, when no heartbeat for `key` was due
// in the last kHeartbeatPeriod; false (nothing changes) otherwise. The first
// call for a key is due.
bool heartbeat_due(std::string_view key, const Clock& clock = *system_clock());
// The heartbeat line of a hub row; nothing for an unknown row.
std::optional<std::string> heartbeat_message(std::string_view hub_row);

// ---- tests -------------------------------------------------------------------

struct PendingClaim {
    std::string hub_row_id;
    std::string session_id;
    MonoTime seen_at;
    bool operator==(const PendingClaim&) const = default;
};

struct SessionMark {
    std::string hub_row;
    MonoTime since;
    bool operator==(const SessionMark&) const = default;
};

struct LiveHealthSnapshot {
    std::map<std::string, std::uint64_t> task_restarts;
    // Pending claims younger than the drop time, oldest first.
    std::vector<PendingClaim> pending_claims;
    // Those of them that waited at least the due time.
    std::vector<PendingClaim> due_claims;
    DiagHealth diag;
    std::map<std::string, RowHealth> rows;
    std::map<std::string, SessionMark> watch;
    std::map<std::string, SessionMark> relay_pending;
};

// The book as of `clock`'s now; claims past the drop time leave the book.
LiveHealthSnapshot snapshot(const Clock& clock = *system_clock());

// Empties the book (tests; a station never calls it).
void reset_for_tests();

}  // namespace plenwarth::live_report
