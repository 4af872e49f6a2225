#pragma once
// Face of the live area for the relay loop: the relay gateway as the loop
// drives it. The gateway keeps the local media server (MediaMTX) up, adds and
// removes the sessions' paths on it, runs the relay pushes (WHIP to the cloud
// relay), and books per session what it learnt: the trackers, the always-on
// drives, the timed-check marks and the push evidence. The loop decides; the
// gateway does and remembers.
//
// The records below (the media server's error, the push status, the
// always-on drive, the health mark, the push evidence and its class codes)
// are in live_gateway/gateway_types.hpp, which this header includes. The
// code, in live_gateway/: the gateway clock in gateway_state.cpp; the media
// server in mediamtx.cpp; the session paths and the idle sweep in
// path_ops.cpp; the relay pushes and the relay base in relay_push.cpp; the
// trackers and the always-on book in always_on.cpp; the timed checks in
// health_marks.cpp; the push evidence, verdicts and health report memory in
// relay_evidence.cpp.
//
// Users: cloudsync/live_relay (claimed_live, claimed_rows, housekeeping,
// keeper, live_sessions_task, push_check, relay_probes, relay_sessions).
//
// Everything here is process-wide behind the gateway's one lock, held for
// one short synchronous section: no network, disk or child wait inside. Ids
// compare as exact bytes. Instants come from the gateway clock (the station
// clock by default; tests install a manual one). Cloud values go into URLs
// encoded, and a relay base is taken only when it is https (or http to
// loopback) without user info, quotes, blanks or control characters.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "live/live_types.hpp"

namespace plenwarth::live_gateway {

// ---- the gateway clock -------------------------------------------------------

std::shared_ptr<Clock> gateway_clock();
MonoTime gateway_now();

// ---- the media server ----------------------------------------------------------

// The callers' sequence for a healthy media server (keep, adopt, or start
// one): the failure remembered for 15 s, else one attempt and at once a
// second after a failure (remembered). One caller at a time.
std::expected<void, MediamtxError> ensure_mediamtx();

// Whether a media server runs for the station: the managed child still runs,
// or (adopted) its API port still takes a connection; a refused connection
// clears the adopted mark.
bool mediamtx_alive();

std::filesystem::path mediamtx_log_path();  // config_dir()/live/mediamtx.log

// ---- session paths on the media server -------------------------------------------

// "rtsp://127.0.0.1:8554/live/<id>": where a publisher writes a session's
// picture, and where a fan-out path reads another session's.
std::string fanout_source_url(std::string_view path_id);
inline std::string live_publish_url(std::string_view path_id) { return fanout_source_url(path_id); }

// The control API's address for `route` followed by the path name, "/" in it
// written "%2F" and the rest of each part percent-encoded as a path segment.
std::string mediamtx_api_url(std::string_view route, std::string_view path_name);

// A publish path (the vision ingest publishes into it) whose hook pushes to the relay.
// Failure texts: "<what>失败：<error>" when no answer came, "<what>被拒：<status>"
// for a status outside 2xx (here and for the other path additions).
std::expected<void, std::string> mediamtx_add_publish_path(const std::string& session_id,
                                                           std::string_view relay_base,
                                                           std::string_view token);
// A path pulling `source_url` over TCP whose hook pushes to the relay.
std::expected<void, std::string> mediamtx_add_vision_path(const std::string& session_id,
                                                          std::string_view source_url,
                                                          std::string_view relay_base,
                                                          std::string_view token);

// {"runOnReady", "runOnReadyRestart": true, "source", "sourceProtocol": "tcp"}.
nlohmann::json fanout_path_body_src(std::string_view session_id, std::string_view source_url,
                                    std::string_view relay_base, std::string_view token);
nlohmann::json fanout_path_body(std::string_view session_id, std::string_view source_path_id,
                                std::string_view relay_base, std::string_view token);
std::expected<void, std::string> post_fanout_path(const std::string& session_id,
                                                  const nlohmann::json& body);

// Whether paths/get of live/<session id> answers 2xx within
// `mediamtx_probe_timeout_ms`.
bool mediamtx_path_registered(std::string_view session_id);
// Removes a path added through the API; true on a 2xx.
bool mediamtx_path_delete(std::string_view path_name);

// The idle check of every claim round: with no session watched for
// `relay_idle_autostop_secs`, a sweep of residual session paths (logging the
// idle line once per idle period): every path "live/<id>" of an untracked
// session is removed; camera forks stay.
void idle_check_and_sweep();

// ---- relay pushes --------------------------------------------------------------

// The row's relay base (trimmed) when not empty, else the configured one
// (trimmed); "" when the chosen one is not acceptable.
std::string relay_base_for_row(const std::optional<std::string>& row_relay_base_url,
                               std::string_view configured_relay_url);

// Starts the session's supervised push from the camera's fork (stopping an
// earlier one): a thread watches the tool, its stderr and the stop signal,
// and starts the tool again 1 s after an exit while the session is tracked.
// Never waits for the tool.
std::expected<void, std::string> relay_push_start(const std::string& session_id,
                                                  const std::string& camera_id,
                                                  std::string_view relay_base,
                                                  std::string_view token);
void relay_push_stop(std::string_view session_id);
std::optional<RelayPushStatus> relay_push_status(std::string_view session_id);

// Stops every push and waits up to `limit` until no supervisor runs; true
// when none does.
bool stop_relay_pushes(std::chrono::milliseconds limit);

// ---- trackers and always-on drives -------------------------------------------

// The trackers hold every session this station serves with the moment it
// (last) started; the other per-session books keep only tracked sessions.
void tracker_note_started(const std::string& session_id);
void tracker_note_stopped(std::string_view session_id);
bool tracker_is_active(std::string_view session_id);
std::optional<MonoTime> tracker_started_at(std::string_view session_id);
std::vector<std::string> tracker_active_ids();

// Keeps only the listed sessions in the stream-health, evidence,
// health-report, soft-signal, step and fork-probe books, and stops the
// pushes of sessions not listed.
void prune_session_books(const std::vector<std::string>& active_session_ids);

// The always-on book keeps the cameras the cloud marks always on and, per
// camera, the last session that drove it: the keeper starts that picture
// again without the cloud.
//
// The camera ids of a platform-configuration value: an array of strings, or a
// string holding such an array as JSON. Elements are trimmed of white space
// (Unicode included); non-strings and empty texts are skipped; duplicates stay.
// Anything else gives an empty list.
std::vector<std::string> parse_always_on_cameras(const nlohmann::json& value);

// Replaces the always-on set and drops the drives of cameras no longer listed;
// returns the dropped (camera id, session id) pairs.
std::vector<std::pair<std::string, std::string>> set_always_on_cameras(
    const std::vector<std::string>& cameras);
bool always_on_contains(std::string_view camera_id);
std::optional<AlwaysOnDrive> always_on_drive(std::string_view camera_id);
// Stores the drive, replacing the camera's earlier one (the set is not checked).
void cache_always_on_drive(const std::string& camera_id, AlwaysOnDrive drive);
std::vector<std::pair<std::string, AlwaysOnDrive>> always_on_drives_snapshot();
// Removes the (first) drive of the session; its camera id, or none.
std::optional<std::string> evict_always_on_drive_by_session(std::string_view session_id);

// ---- timed checks ----------------------------------------------------------------

// Fork frame probes, stream-health marks, soft signals and the once-per-process
// push-tool check gate: the loop does the probing; these keep the marks and
// say when a check is due. Knobs are read anew at every call.

void fork_probe_note_started(const std::string& session_id, std::string camera_id);
// (session id, camera id) of every probe whose delay has run out; unchanged book.
std::vector<std::pair<std::string, std::string>> fork_probe_due(MonoTime now);
void fork_probe_forget(std::string_view session_id);

std::optional<StreamHealthMark> stream_health_probe(std::string_view session_id);
void stream_health_note_probed(const std::string& session_id, std::uint64_t log_offset);
bool stream_health_due_current(std::optional<MonoTime> started_at,
                               const std::optional<StreamHealthMark>& last, MonoTime now);

std::optional<MonoTime> soft_signal_last(std::string_view key);
void soft_signal_note(const std::string& key);
bool soft_signal_due(std::optional<MonoTime> started_at, std::optional<MonoTime> last,
                     MonoTime now);

// True once per process: the caller runs the push-tool check and must call
// `stream_ffmpeg_check_finish` exactly once.
bool stream_ffmpeg_check_begin();
void stream_ffmpeg_check_finish(std::optional<std::string> program, std::uint8_t tls_class);

// ---- push evidence and verdicts ---------------------------------------------------

// Scans the log from byte `since` (at most its last 512 KiB) for the session:
// failure flags from any line, started/exit/class from lines naming
// live/<session id> (exact case). An unreadable log gives an empty scan.
RelayLogScan scan_relay_log_at(const std::filesystem::path& log_path, std::string_view session_id,
                               std::uint64_t since);

RelayStepLedger relay_step_ledger(std::string_view session_id);
void relay_step_note_handshake(const std::string& session_id);
void relay_step_note_scan(const std::string& session_id, const RelayLogScan& scan);

RelayEvidenceAcc relay_evidence_note(const std::string& session_id, const RelayLogScan& scan);

// The relay health issue the evidence shows, for 600 s after its last update.
std::optional<std::string_view> relay_push_issue(const RelayEvidenceAcc& evidence, MonoTime now);
// A ready path with no sign of a push for `no_push_evidence_grace_secs` since `since`.
bool relay_no_push_evidence(const RelayEvidenceAcc& evidence, std::optional<bool> path_ready,
                            std::optional<MonoTime> since, MonoTime now);

// The once-per-session health report memory.
std::optional<std::string_view> relay_health_reported(std::string_view session_id);
void relay_health_note_reported(const std::string& session_id, std::string_view code);

}  // namespace plenwarth::live_gateway
