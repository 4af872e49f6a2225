/*
 * Keeps counters and session marks in one in-memory book and turns them into due lists, a JSON
 * status segment, a heartbeat text and a snapshot. A session usually passes from pending claim to
 * watched to relay-pending, and it leaves when a verdict is noted or confirmed. Those steps move
 * marks between maps, while the per-row counters are raised by separate calls, so a caller that
 * reports a verdict itself needs both watch_note_verdicted and note_verdict. Functions that take a
 * LiveHealthState expect the lock to be held; the public ones that touch the book take it
 * themselves.
 */
#include "live/live_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/json_access.hpp"
#include "base/json_merge.hpp"
#include "base/time.hpp"
#include "base/time_units.hpp"
#include "config/live_debug.hpp"

namespace plenwarth::live_report {
namespace {

using nlohmann::json;
using Marks = std::map<std::string, SessionMark, std::less<>>;

// The std::less<> maps can be searched with a string_view, so a lookup builds no string; one is
// made only when an entry is added.
struct LiveHealthState {
    std::map<std::string, RowHealth, std::less<>> rows;
    std::map<std::string, std::uint64_t, std::less<>> task_restarts;
    Marks watch;
    Marks relay_pending;
    Marks pending_claims;
    // When each key's current heartbeat period began. Entries stay for the life of the process, so
    // keys should come from a small, stable set.
    std::map<std::string, MonoTime, std::less<>> heartbeat_at;
    DiagHealth diag;
};

// The book and its one lock.
struct Book {
    // Not recursive: a public function that locks the book must not call another one while it
    // holds this.
    std::mutex mutex;
    LiveHealthState state;  // guarded by mutex
};

// Built on the first call, which the language makes thread-safe, so callers in other files need no
// set-up order.
Book& health_state() {
    static Book b;
    return b;
}

// Age of `since` at `now` in whole seconds, never below zero.
std::chrono::seconds age(MonoTime since, MonoTime now) {
    // Each instant is cut to whole seconds before subtracting, so an age can read up to a second
    // high: since 10.9 and now 30.1 give 30 - 10 = 20, though 19.2 s passed. The floor at zero
    // covers a `now` taken before the mark was set.
    return std::chrono::seconds{std::max<std::int64_t>(
        0, whole_secs(now.time_since_epoch()) - whole_secs(since.time_since_epoch()))};
}

// Creates the row when missing, so only writers use it; readers use find, or a mere question would
// make an unknown row known. The reference stays good while other rows are added, but may be used
// only under the lock.
RowHealth& row_of(LiveHealthState& s, std::string_view hub_row) {
    auto it = s.rows.find(hub_row);
    if (it == s.rows.end()) it = s.rows.emplace(std::string(hub_row), RowHealth{}).first;
    return it->second;
}

// The limit is inclusive: a claim aged exactly 600 s goes.
void drop_old_claims(LiveHealthState& s, MonoTime now) {
    std::erase_if(s.pending_claims,
                  [&](const auto& e) { return age(e.second.since, now) >= kPendingClaimDrop; });
}

// Gives copies of the ids, so the caller can work through them after the lock is released.
std::vector<std::string> aged_at_least(const Marks& marks, MonoTime now,
                                       std::chrono::seconds limit) {
    std::vector<std::string> out;
    for (const auto& [id, mark] : marks)
        if (age(mark.since, now) >= limit) out.push_back(id);
    return out;
}

// Read anew for each due list, so a changed knob also applies to sessions already marked. It runs
// while the book is locked, so the knob's reader must not call back into this book.
std::chrono::seconds verdict_deadline() {
    return std::chrono::seconds{live_debug_params().verdict_deadline_secs};
}

// The row's watched and relay-pending sessions.
std::uint64_t pending_of(const LiveHealthState& s, std::string_view hub_row) {
    // Pending claims are left out: the station has not claimed them yet, so it owes no verdict.
    // This walks both maps, a cost that grows with the open sessions.
    std::uint64_t n = 0;
    for (const Marks* marks : {&s.watch, &s.relay_pending})
        for (const auto& [id, mark] : *marks)
            if (mark.hub_row == hub_row) ++n;
    return n;
}

std::uint64_t restarts_of(const LiveHealthState& s, std::string_view task) {
    const auto it = s.task_restarts.find(task);
    return it == s.task_restarts.end() ? 0 : it->second;
}

}  // namespace

// ---- claim rounds ----------------------------------------------------------

void note_live_round(std::string_view hub_row, std::string_view outcome, std::uint64_t claimed_rows,
                     const Clock& clock) {
    // Formatted before locking to keep the locked part short.
    std::string at = format_rfc3339_offset(clock.now());
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    RowHealth& row = row_of(b.state, hub_row);
    ++row.rounds;
    row.last_round_at = std::move(at);
    row.last_claim_outcome = std::string(outcome);
    row.last_claim_rows = claimed_rows;
    // For example fetch_failed, proof_invalid, machine_not_ready, ok_empty take the streak through
    // 1, 2, 2, 0.
    if (outcome == "ok_rows" || outcome == "ok_empty")
        row.claim_fetch_fail_streak = 0;
    else if (outcome == "fetch_failed" || outcome == "proof_invalid" ||
             outcome == "proof_not_enrolled")
        ++row.claim_fetch_fail_streak;
}

std::uint64_t claim_fetch_fail_streak(std::string_view hub_row) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    const auto it = b.state.rows.find(hub_row);
    return it == b.state.rows.end() ? 0 : it->second.claim_fetch_fail_streak;
}

// The outcome words must match those note_live_round compares, or the failure streak stops rising.
// The views point at string literals, so the result may be kept after error_text is gone.
ClaimFailureClass claim_failure_class(std::string_view error_text) {
    if (error_text.find("HUB_PROOF_INVALID") != std::string_view::npos)
        return {"proof_invalid", "claim_proof_invalid", "LIVE_CLAIM_FETCH_FAILED"};
    if (error_text.find("HUB_PROOF_NOT_ENROLLED") != std::string_view::npos)
        return {"proof_not_enrolled", "claim_proof_not_enrolled", "LIVE_CLAIM_FETCH_FAILED"};
    return {"fetch_failed", "claim_fetch", "LIVE_CLAIM_FETCH_FAILED"};
}

// ---- session bookkeeping -----------------------------------------------------

void watch_note_pending_claim(std::string_view hub_row, std::string_view session_id,
                              const Clock& clock) {
    const auto now = clock.mono();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    // Dropping comes before the lookup, so a session first noted 600 s ago or more loses its old
    // mark and enters again with the present time and row.
    drop_old_claims(b.state, now);
    if (!b.state.pending_claims.contains(session_id))
        b.state.pending_claims.emplace(std::string(session_id),
                                       SessionMark{std::string(hub_row), now});
}

void watch_forget_pending_claim(std::string_view session_id) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    if (const auto it = b.state.pending_claims.find(session_id); it != b.state.pending_claims.end())
        b.state.pending_claims.erase(it);
}

// Claims aged 19, 20 and 600 s show the limits: the first stays unreported, the second is returned
// and stays, the third is erased. `now` must come from the same monotonic clock as the notes.
std::vector<std::string> pending_claims_due(MonoTime now) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    drop_old_claims(b.state, now);
    return aged_at_least(b.state.pending_claims, now, kPendingClaimDue);
}

void watch_note_claimed(std::string_view hub_row, std::string_view session_id, const Clock& clock) {
    const auto now = clock.mono();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    // The claim goes and the watch begins under one lock, so no reader finds the session missing
    // from both maps.
    if (const auto it = b.state.pending_claims.find(session_id); it != b.state.pending_claims.end())
        b.state.pending_claims.erase(it);
    if (!b.state.watch.contains(session_id))
        b.state.watch.emplace(std::string(session_id), SessionMark{std::string(hub_row), now});
}

// An overdue session is returned on every call until it is moved to relay-pending or its verdict
// is noted.
std::vector<std::string> watch_due_sessions(MonoTime now) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    return aged_at_least(b.state.watch, now, verdict_deadline());
}

void watch_note_relay_pending(std::string_view hub_row, std::string_view session_id,
                              const Clock& clock) {
    const auto now = clock.mono();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    auto& s = b.state;
    if (s.relay_pending.contains(session_id)) return;
    if (const auto it = s.watch.find(session_id); it != s.watch.end()) {
        // Moves the map node itself, so id, row and claim time go over unchanged. The check above
        // proved the id absent from the target, so the insert cannot be refused and lose the node.
        // A session claimed at 100 whose relay starts at 130 still counts its age from 100.
        s.relay_pending.insert(s.watch.extract(it));
        return;
    }
    s.relay_pending.emplace(std::string(session_id), SessionMark{std::string(hub_row), now});
}

bool is_relay_pending(std::string_view session_id) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    return b.state.relay_pending.contains(session_id);
}

std::vector<std::string> relay_pending_due(MonoTime now) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    return aged_at_least(b.state.relay_pending, now, verdict_deadline());
}

// Removing the mark is what makes the verdict count once: a second piece of evidence finds nothing
// and returns false.
bool relay_confirm_verdict(std::string_view session_id) {
    std::string hub_row;
    {
        // This block ends the lock before note_verdict takes it again; calling that inside would
        // deadlock. The row name is moved out first because erasing destroys the mark. Between the
        // two locks a reader may see the session gone and the count not yet raised.
        auto& b = health_state();
        std::lock_guard lock(b.mutex);
        const auto it = b.state.relay_pending.find(session_id);
        if (it == b.state.relay_pending.end()) return false;
        hub_row = std::move(it->second.hub_row);
        b.state.relay_pending.erase(it);
    }
    note_verdict(hub_row, true);
    return true;
}

// Harmless for an unknown session, and a pending claim of the same id is left in place.
void watch_note_verdicted(std::string_view session_id) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    for (Marks* marks : {&b.state.watch, &b.state.relay_pending})
        if (const auto it = marks->find(session_id); it != marks->end()) marks->erase(it);
}

void note_verdict(std::string_view hub_row, bool active) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    RowHealth& row = row_of(b.state, hub_row);
    // Both branches are fields of the same type, so the choice yields the field itself and the
    // increment lands in the row.
    ++(active ? row.verdicts_active : row.verdicts_failed);
}

void note_watchdog_timeout(std::string_view hub_row) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    ++row_of(b.state, hub_row).watchdog_timeouts;
}

// ---- supervised tasks and diagnostics ------------------------------------------

void note_task_restart(std::string_view task_name) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    auto it = b.state.task_restarts.find(task_name);
    if (it == b.state.task_restarts.end())
        it = b.state.task_restarts.emplace(std::string(task_name), 0).first;
    ++it->second;
}

void note_diag_flush(bool ok, std::uint64_t queue_depth, const Clock& clock) {
    // A failed round needs no time: the last good flush stays as it was, so its age shows how long
    // uploads have failed.
    std::string now = ok ? format_rfc3339_offset(clock.now()) : std::string();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    auto& diag = b.state.diag;
    if (ok) {
        diag.last_flush_ok_at = std::move(now);
        diag.flush_fail_streak = 0;
    } else {
        ++diag.flush_fail_streak;
    }
    diag.queue_depth = queue_depth;
}

void note_diag_queue_depth(std::uint64_t queue_depth) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    b.state.diag.queue_depth = queue_depth;
}

void note_diag_reporting_disabled(bool disabled) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    b.state.diag.reporting_disabled = disabled;
}

std::uint64_t diag_flush_fail_streak() {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    return b.state.diag.flush_fail_streak;
}

// ---- reading the book back ---------------------------------------------------

std::optional<json> live_segment_for(std::string_view hub_row, const std::optional<json>& framepipe,
                                     const Clock& clock) {
    // Anything but a JSON object, including JSON null, counts as no frame-pipeline data.
    const bool with_framepipe = framepipe && framepipe->is_object();
    std::string sent_at = format_rfc3339_offset(clock.now());
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    const auto& s = b.state;
    const auto it = s.rows.find(hub_row);
    if (it == s.rows.end() && !with_framepipe) return std::nullopt;
    // A copy, with zeros for an unknown row, so reporting never adds the row to the book.
    const RowHealth row = it == s.rows.end() ? RowHealth{} : it->second;
    // Each entry is a pair led by a string, which makes the JSON library build an object; an entry
    // of another shape would turn the whole into an array. Building it under the lock makes all
    // counters belong to one moment.
    json report = {
        {"v", 1U},
        {"sent_at", std::move(sent_at)},
        {"rounds", row.rounds},
        {"last_round_at", json_access::or_null(row.last_round_at)},
        {"last_claim_outcome", json_access::or_null(row.last_claim_outcome)},
        {"last_claim_rows", row.last_claim_rows},
        {"claim_fetch_fail_streak", row.claim_fetch_fail_streak},
        {"verdicts_active", row.verdicts_active},
        {"verdicts_failed", row.verdicts_failed},
        {"watchdog_timeouts", row.watchdog_timeouts},
        {"pending_verdicts", pending_of(s, hub_row)},
        {"diag_last_flush_ok_at", json_access::or_null(s.diag.last_flush_ok_at)},
        {"diag_flush_fail_streak", s.diag.flush_fail_streak},
        {"diag_queue_depth", s.diag.queue_depth},
        {"diag_reporting_disabled", s.diag.reporting_disabled},
        {"live_task_restarts", restarts_of(s, "live")},
        {"diag_task_restarts", restarts_of(s, "diag")},
    };
    if (with_framepipe) report["framepipe"] = *framepipe;
    return json{{"live_status_report", std::move(report)}};
}

// Works on its arguments alone and takes no lock.
json merge_live_segment(json body, const std::optional<json>& segment) {
    return merge_members(std::move(body), segment);
}

bool heartbeat_due(std::string_view key, const Clock& clock) {
    const auto now = clock.mono();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    auto it = b.state.heartbeat_at.find(key);
    if (it == b.state.heartbeat_at.end()) {
        b.state.heartbeat_at.emplace(std::string(key), now);
        return true;
    }
    // A refused call leaves the stored time alone, so frequent asking cannot put the next
    // heartbeat off. Calls at 0, 299 and 300 s give true, false, true, and the next is due at 600.
    if (age(it->second, now) < kHeartbeatPeriod) return false;
    it->second = now;
    return true;
}

std::optional<std::string> heartbeat_message(std::string_view hub_row) {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    const auto& s = b.state;
    const auto it = s.rows.find(hub_row);
    if (it == s.rows.end()) return std::nullopt;
    const RowHealth& row = it->second;
    // The arguments follow the placeholders by position, so both must change together. The last
    // two are process-wide and read the same for every row.
    return fmt::format(
        "直播循环存活：rounds={} 最近领取={}（{} 行）待裁={} 回执 active={} failed={} "
        "看门狗自裁={} diag连败={} diag队列={}",
        row.rounds, row.last_claim_outcome.value_or("none"), row.last_claim_rows,
        pending_of(s, hub_row), row.verdicts_active, row.verdicts_failed, row.watchdog_timeouts,
        s.diag.flush_fail_streak, s.diag.queue_depth);
}

// ---- tests -------------------------------------------------------------------

LiveHealthSnapshot snapshot(const Clock& clock) {
    const auto now = clock.mono();
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    auto& s = b.state;
    drop_old_claims(s, now);
    LiveHealthSnapshot out;
    // Copied by range because the book's maps use another comparator and are thus a different type
    // from the snapshot's.
    out.task_restarts.insert(s.task_restarts.begin(), s.task_restarts.end());
    for (const auto& [id, mark] : s.pending_claims)
        out.pending_claims.push_back({mark.hub_row, id, mark.since});
    // The map yields claims by id, and the stable sort keeps that order for equal times, so
    // results are repeatable. The due list below inherits it.
    std::ranges::stable_sort(out.pending_claims, {}, &PendingClaim::seen_at);
    for (const auto& c : out.pending_claims)
        if (age(c.seen_at, now) >= kPendingClaimDue) out.due_claims.push_back(c);
    out.diag = s.diag;
    out.rows.insert(s.rows.begin(), s.rows.end());
    out.watch.insert(s.watch.begin(), s.watch.end());
    out.relay_pending.insert(s.relay_pending.begin(), s.relay_pending.end());
    return out;
}

void reset_for_tests() {
    auto& b = health_state();
    std::lock_guard lock(b.mutex);
    // Replaces only the state; the mutex stays, since it is held here and cannot be assigned.
    b.state = {};
}

}  // namespace plenwarth::live_report
