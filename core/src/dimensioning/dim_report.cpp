/*
 * Builds one JSON snapshot of the dimensioning state and decides, per hub row, whether it is due
 * to be sent. Config, sync state and queue counts are gathered into the report and hashed; the
 * hash is then compared with the mark kept for the row. Asking for a segment never marks the row:
 * the caller passes the segment's fingerprint to mark_dim_reported afterwards, and until then
 * every request gets the segment again. The marks are the only state shared between calls.
 */
#include "dimensioning/dim_report.hpp"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "base/json_access.hpp"
#include "base/json_merge.hpp"
#include "base/siphash.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth::dim_report {

namespace {

using nlohmann::json;

struct Mark {
    std::uint64_t fingerprint = 0;
    MonoTime at;
};

// The transparent std::less<> lets a string_view row id be looked up without building a string.
struct Marks {
    std::mutex mutex;
    std::map<std::string, Mark, std::less<>> by_row;  // guarded by mutex
};

Marks& marks() {
    static Marks m;
    return m;
}

// `value` when it is one of `allowed`, else null.
template <std::size_t N>
json one_of(const std::optional<std::string>& value,
            const std::array<std::string_view, N>& allowed) {
    if (!value) return nullptr;
    for (auto a : allowed)
        if (*value == a) return *value;
    return nullptr;
}

// Floor, not truncation, keeps the nanoseconds from 0 to 999,999,999 before 1970 too: -0.5 s gives
// second -1 and 500,000,000 ns, so the unsigned cast holds.
std::string sent_at_text(UtcTime now) {
    const auto ns = now.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(ns - secs);
    return dimensioning::rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

DimSegment segment_of(const DimReport& r) { return DimSegment{r.segment(), r.fingerprint}; }

}  // namespace

DimReport DimReport::collect(const HubConfig& cfg, UtcTime now) {
    using namespace dimensioning;
    const DimensioningSection& s = cfg.dimensioning;
    const DimSyncState sync = load_sync_state();
    const auto queue = queue_path();
    json r = json::object();
    r["v"] = 1;
    r["sent_at"] = sent_at_text(now);
    r["camera_mode"] = one_of(std::optional<std::string>(s.camera_mode),
                              std::array<std::string_view, 3>{"single", "hiprec", "dual_diag"});
    r["scene_type"] = one_of(
        s.scene_type, std::array<std::string_view, 3>{"dock", "wrapping", "packing_station"});
    r["calibration_state"] = state_text(calibration_state(s, now));
    r["calibration_state_b"] = state_text(calibration_state_b(s, now));
    r["calibrated_at"] = json_access::or_null(s.calibration.calibrated_at);
    r["calibrated_at_b"] = json_access::or_null(s.calibration_b.calibrated_at);
    r["valid_days"] = s.valid_days;
    r["due_warn_days"] = s.due_warn_days;
    r["calibration_due_warn"] = calibration_due_warn(s, now);
    // The counts are taken one after another with no lock across them, so an entry on its way to
    // the dead letters may show in both numbers.
    r["queued_uploads"] = queue_count(queue);
    r["evidence_pending_uploads"] = evidence_queue_count(evidence_queue_path());
    r["dead_letter_uploads"] = deadletter_count(queue);
    r["last_upload_success_at"] = json_access::or_null(sync.last_upload_success_at);
    r["station_code"] = json_access::or_null(s.station_code);
    r["device_id"] = json_access::or_null(s.device_id);
    r["device_id_b"] = json_access::or_null(s.device_id_b);

    // Left in the hash, sent_at would make each collection look new and nothing would be held
    // back. The calibration states stay in, so one that changes merely with time is offered at
    // once.
    json content = r;
    content.erase("sent_at");
    SipHash13 h;
    h.text(json_access::compact_text(content));
    return DimReport{std::move(r), h.finish()};
}

json DimReport::segment() const { return json{{"dim_status_report", report}}; }

std::optional<DimSegment> dim_segment_for(const HubConfig& cfg, std::string_view hub_row_id,
                                          const Clock& clock) {
    const DimReport r = DimReport::collect(cfg, clock.now());
    if (dim_recently_reported(hub_row_id, r.fingerprint, clock)) return std::nullopt;
    return segment_of(r);
}

std::optional<DimSegment> dim_segment_fresh(const HubConfig& cfg, const Clock& clock) {
    return segment_of(DimReport::collect(cfg, clock.now()));
}

void mark_dim_reported(std::string_view hub_row_id, std::uint64_t fingerprint, const Clock& clock) {
    auto& m = marks();
    std::lock_guard lock(m.mutex);
    // One mark per row, overwritten: after A, then B, a return to A within ten minutes is offered
    // again, since the row now holds B.
    m.by_row[std::string(hub_row_id)] = Mark{fingerprint, clock.mono()};
}

bool dim_recently_reported(std::string_view hub_row_id, std::uint64_t fingerprint,
                           const Clock& clock) {
    auto& m = marks();
    std::lock_guard lock(m.mutex);
    auto it = m.by_row.find(hub_row_id);
    // Ages come from the monotonic clock, so setting the wall clock neither prolongs nor cuts
    // short the wait.
    return it != m.by_row.end() && it->second.fingerprint == fingerprint &&
           clock.mono() - it->second.at < kRepeatAfter;
}

nlohmann::json merge_dim_segment(nlohmann::json body,
                                 const std::optional<nlohmann::json>& segment) {
    return merge_members(std::move(body), segment);
}

}  // namespace plenwarth::dim_report
