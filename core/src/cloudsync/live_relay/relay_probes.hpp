#pragma once
// Three verdicts on sessions that never got going: the frame probe of a
// camera fork (a session started on a fork whose media-server path carries
// no bytes fails with "LIVE_SOURCE_NO_FORK"), the pending claims that a
// failed claim round leaves overdue, and the start watchdog (a claimed
// session the cloud still shows "starting" at the verdict deadline fails
// with "LIVE_START_TIMEOUT").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "cloudsync/live_relay/relay_sessions.hpp"

namespace plenwarth::cloud::live_relay {

// What a fork's path answer says.
struct ForkProbeOutcome {
    enum class Kind { NoEvidence, Passed, Failed } kind = Kind::NoEvidence;
    std::uint64_t bytes_received = 0;  // when passed
    std::string_view sub_reason;       // when failed
    std::optional<bool> path_ready;    // when failed; none for a missing path
};
ForkProbeOutcome classify_fork_probe(const MediaApiAnswer& answer);

// The due frame probes at `now`, against the cloud rows of the round.
void run_fork_probes(const SessionStageEnv& env, const std::vector<nlohmann::json>& rows,
                     MonoTime now);

// After a failed claim: every pending claim that waited long enough gets a
// failed receipt with the claim failure's sub-reason, streak and code, and
// leaves the book. Nothing is taken down: these sessions never started.
void judge_pending_claims(const SessionStageEnv& env, std::string_view sub_reason,
                          std::uint64_t streak, std::string_view fail_code, MonoTime now);

// After a successful claim: claimed sessions past the verdict deadline that
// the cloud still shows "starting" fail with "LIVE_START_TIMEOUT"; the others
// leave the watch without a receipt.
void run_start_watchdog(const SessionStageEnv& env);

// The whole running-session stage of a round (reconciliation, health checks,
// overdue confirmations, fork probes); true when the reconciliation was
// answered. With no session tracked only the overdue relay-pending ones are
// let go (false).
bool run_running_sessions(const SessionStageEnv& env);

}  // namespace plenwarth::cloud::live_relay
