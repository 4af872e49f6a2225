#pragma once
// Throttled skip reports of the relay loop: a condition that repeats every
// round (no cloud identity, no machine channel, claim failures, a drive that
// cannot be re-driven) becomes one warning event per key per 30 minutes.
// And the failed-session receipt that closes a claimed live session.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diag/diag_report.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::cloud {
class MachineApi;
}

namespace plenwarth::cloud::live_relay {

// The throttle window of one key.
inline constexpr std::uint64_t kSkipWindowSecs = 1800;

// Whether `key` may raise an event at `now` (it then counts from `now`).
// Entries whose window has passed are dropped whenever the table is touched:
// they would answer "due" anyway, and the table stays bounded.
bool live_skip_diag_due(std::string_view key, MonoTime now);
// How many keys the throttle holds (tests).
std::size_t live_skip_keys();
// Forgets every key (tests).
void reset_live_skip_for_tests();

using DiagRecorder = std::function<void(DiagEventInput)>;

// Raises a warning event (step "vision_live") unless the key is throttled;
// true when it did.
bool report_live_skip(const DiagRecorder& record, std::string message, std::string_view key,
                      std::string_view code, MonoTime now);
bool report_live_skip(const std::shared_ptr<HubState>& state, std::string message,
                      std::string_view key, std::string_view code);

// Posts the failed-session receipt of `session_id` (one request, with the
// device proof): {"end_reason", "fail_code", "fail_detail"?, "outcome":
// "failed", "session_id"}, null for a missing code or reason, "fail_detail"
// only with a detail. A receipt the cloud takes (2xx and "ok": true) counts a
// failed verdict for `hub_row`; in every case the session leaves the verdict
// watch and the relay-pending set. Nothing is logged, retried or returned.
// Note the order: the code before the end reason.
void fail_live_session_detailed(const MachineApi& api, std::string_view hub_row,
                                std::string_view session_id,
                                const std::optional<std::string>& fail_code,
                                const std::optional<std::string>& end_reason,
                                const std::optional<nlohmann::json>& fail_detail);

}  // namespace plenwarth::cloud::live_relay
