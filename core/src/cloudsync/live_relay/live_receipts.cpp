/*
 * Limits how often a skipped live start is reported, and posts the failed receipt of a session.
 * Reports share one process-wide table of keys and times behind a mutex; receipts do not pass
 * through it.
 */
#include "cloudsync/live_relay/live_receipts.hpp"

#include <map>
#include <mutex>

#include "base/time_units.hpp"
#include "cloud/machine_api.hpp"
#include "live/live_report.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud::live_relay {

namespace {

struct SkipTable {
    std::mutex mutex;
    std::map<std::string, MonoTime, std::less<>> last;  // guarded by mutex
};

SkipTable& skip_table() {
    // Never freed, so threads still running while the process exits can use the table.
    static auto* t = new SkipTable();
    return *t;
}

}  // namespace

bool live_skip_diag_due(std::string_view key, MonoTime now) {
    auto& t = skip_table();
    std::lock_guard lock(t.mutex);
    // Erasing expired keys first means that a key still present lies inside the window, and it
    // keeps the table from growing. A key let through at second 0 is refused until kSkipWindowSecs
    // whole seconds have passed.
    std::erase_if(t.last, [&](const auto& kv) {
        return whole_secs(now - kv.second) >= static_cast<std::int64_t>(kSkipWindowSecs);
    });
    // A refusal does not renew the stored time, so a failure repeating every round is still
    // reported once per window.
    if (t.last.contains(key)) return false;
    t.last.emplace(std::string(key), now);
    return true;
}

std::size_t live_skip_keys() {
    auto& t = skip_table();
    std::lock_guard lock(t.mutex);
    return t.last.size();
}

void reset_live_skip_for_tests() {
    auto& t = skip_table();
    std::lock_guard lock(t.mutex);
    t.last.clear();
}

bool report_live_skip(const DiagRecorder& record, std::string message, std::string_view key,
                      std::string_view code, MonoTime now) {
    if (!live_skip_diag_due(key, now)) return false;
    record(DiagEventInput::warning("vision_live", std::string(code), std::move(message)));
    return true;
}

bool report_live_skip(const std::shared_ptr<HubState>& state, std::string message,
                      std::string_view key, std::string_view code) {
    return report_live_skip(
        [&](DiagEventInput in) { diag_report::record_from_state(state, std::move(in)); },
        std::move(message), key, code, state->clock->mono());
}

void fail_live_session_detailed(const MachineApi& api, std::string_view hub_row,
                                std::string_view session_id,
                                const std::optional<std::string>& fail_code,
                                const std::optional<std::string>& end_reason,
                                const std::optional<nlohmann::json>& fail_detail) {
    const auto posted =
        api.vision_live_status(session_id, "failed", fail_code, end_reason, fail_detail);
    // The failed verdict is noted for the hub row only when the post succeeded, but the session is
    // marked as verdicted either way.
    if (posted) live_report::note_verdict(hub_row, false);
    live_report::watch_note_verdicted(session_id);
}

}  // namespace plenwarth::cloud::live_relay
