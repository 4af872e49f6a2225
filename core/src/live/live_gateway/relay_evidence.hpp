#pragma once
// What the station learns about each session's relay push, and the verdicts
// drawn from it: the step ledger (armed, started, established, first failure,
// exits), the evidence book (from the media-server log and supervised exits),
// the line classification shared by the log scan and the push tool's stderr
// reader, and the once-per-session health report memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// Class and issue codes of relay pushes.
namespace relay_class {
inline constexpr std::string_view kMuxerMissing = "muxer_missing";
inline constexpr std::string_view kHookExecFailed = "hook_exec_failed";
inline constexpr std::string_view kSpawnFailed = "spawn_failed";
inline constexpr std::string_view kDtlsHandshakeFailed = "dtls_handshake_failed";
inline constexpr std::string_view kTlsVerifyFailed = "tls_verify_failed";
inline constexpr std::string_view kWhipPushFailed = "whip_push_failed";
inline constexpr std::string_view kRunOnReadyFailed = "run_on_ready_failed";
inline constexpr std::string_view kPushConnectFailed = "push_connect_failed";
inline constexpr std::string_view kPushError = "push_error";
inline constexpr std::string_view kNoPushEvidence = "no_push_evidence";
}  // namespace relay_class

// The class of one output line of the push tool or the media server (rules in
// order; letters compared in ASCII lower case); none for a harmless line.
std::optional<std::string_view> classify_stream_error_line(std::string_view line);

// Scans the log from byte `since` (at most its last 512 KiB) for the session:
// failure flags from any line, started/exit/class from lines naming
// live/<session id> (exact case). An unreadable log gives an empty scan.
RelayLogScan scan_relay_log_at(const std::filesystem::path& log_path, std::string_view session_id,
                               std::uint64_t since);
// The same over a text already read (`length` becomes the offset).
RelayLogScan scan_relay_log_text(std::string_view text, std::string_view session_id,
                                 std::uint64_t length);

RelayStepLedger relay_step_ledger(std::string_view session_id);
void relay_step_note_armed(const std::string& session_id);
void relay_step_note_started(const std::string& session_id);
void relay_step_note_handshake(const std::string& session_id);
void relay_step_note_scan(const std::string& session_id, const RelayLogScan& scan);

RelayEvidenceAcc relay_evidence_note(const std::string& session_id, const RelayLogScan& scan);

// The relay health issue the evidence shows, for 600 s after its last update.
std::optional<std::string_view> relay_push_issue(const RelayEvidenceAcc& evidence, MonoTime now);
// A ready path with no sign of a push for `no_push_evidence_grace_secs` since `since`.
bool relay_no_push_evidence(const RelayEvidenceAcc& evidence, std::optional<bool> path_ready,
                            std::optional<MonoTime> since, MonoTime now);

std::optional<std::string_view> relay_health_reported(std::string_view session_id);
void relay_health_note_reported(const std::string& session_id, std::string_view code);

}  // namespace plenwarth::live_gateway
