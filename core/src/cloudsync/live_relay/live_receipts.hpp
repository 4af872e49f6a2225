#pragma once
// Throttled skip reports of the relay loop: a condition that repeats every
// round (no cloud identity, no machine channel, claim failures, a drive that
// cannot be re-driven) becomes one warning event per key per 30 minutes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diag/diag_report.hpp"

namespace plenwarth {
class HubState;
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

}  // namespace plenwarth::cloud::live_relay
