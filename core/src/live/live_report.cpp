#include "live/live_report.hpp"

#include <algorithm>
#include <mutex>

#include "base/json_merge.hpp"
#include "base/time.hpp"

namespace plenwarth::live_report {
namespace {

struct Book {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> restarts;  // guarded by mutex
    std::vector<PendingClaim> pending;              // guarded by mutex; in order seen
    DiagHealth diag;                                // guarded by mutex
};

Book& book() {
    static Book b;
    return b;
}

// Drops the claims seen `kPendingClaimDrop` or longer ago. Caller holds the lock.
void drop_old(std::vector<PendingClaim>& pending, MonoTime now) {
    std::erase_if(pending, [&](const PendingClaim& c) {
        return std::chrono::floor<std::chrono::seconds>(now - c.seen_at) >= kPendingClaimDrop;
    });
}

}  // namespace

void note_task_restart(std::string_view task_name) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    ++b.restarts[std::string(task_name)];
}

void note_diag_flush(bool ok, std::uint64_t queue_depth, const Clock& clock) {
    std::string now = ok ? format_rfc3339_offset(clock.now()) : std::string();
    auto& b = book();
    std::lock_guard lock(b.mutex);
    if (ok) {
        b.diag.last_flush_ok_at = std::move(now);
        b.diag.flush_fail_streak = 0;
    } else {
        ++b.diag.flush_fail_streak;
    }
    b.diag.queue_depth = queue_depth;
}

void note_diag_queue_depth(std::uint64_t queue_depth) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    b.diag.queue_depth = queue_depth;
}

void note_diag_reporting_disabled(bool disabled) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    b.diag.reporting_disabled = disabled;
}

std::uint64_t diag_flush_fail_streak() {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    return b.diag.flush_fail_streak;
}

void watch_note_pending_claim(std::string_view hub_row_id, std::string_view session_id,
                              const Clock& clock) {
    const auto now = clock.mono();
    auto& b = book();
    std::lock_guard lock(b.mutex);
    drop_old(b.pending, now);
    // Keyed by the session alone: the first sight counts, with its row.
    const bool known = std::ranges::any_of(
        b.pending, [&](const PendingClaim& c) { return c.session_id == session_id; });
    if (!known) b.pending.push_back({std::string(hub_row_id), std::string(session_id), now});
}

LiveHealthSnapshot snapshot(const Clock& clock) {
    const auto now = clock.mono();
    auto& b = book();
    std::lock_guard lock(b.mutex);
    drop_old(b.pending, now);
    LiveHealthSnapshot out{b.restarts, b.pending, {}, b.diag};
    for (const auto& c : b.pending)
        if (std::chrono::floor<std::chrono::seconds>(now - c.seen_at) >= kPendingClaimDue)
            out.due_claims.push_back(c);
    return out;
}

void reset_for_tests() {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    b.restarts.clear();
    b.pending.clear();
    b.diag = {};
}

std::optional<nlohmann::json> live_segment_for(std::string_view) { return std::nullopt; }

nlohmann::json merge_live_segment(nlohmann::json body,
                                  const std::optional<nlohmann::json>& segment) {
    return merge_members(std::move(body), segment);
}

}  // namespace plenwarth::live_report
