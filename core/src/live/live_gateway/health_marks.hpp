#pragma once
// Timed checks of the relay loop: fork frame probes, stream-health marks,
// soft signals and the once-per-process push-tool check gate. The loop does
// the probing; these keep the marks and say when a check is due. Knobs are
// read anew at every call; nothing here logs or touches files or network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// Session age below which stream health is rechecked at the relay pace.
inline constexpr std::uint64_t kEarlyWindowSecs = 120;

void fork_probe_note_started(const std::string& session_id, std::string camera_id);
// (session id, camera id) of every probe whose delay has run out; unchanged book.
std::vector<std::pair<std::string, std::string>> fork_probe_due(MonoTime now);
void fork_probe_forget(std::string_view session_id);
void fork_probe_prune(const std::vector<std::string>& active_session_ids);

std::optional<StreamHealthMark> stream_health_probe(std::string_view session_id);
void stream_health_note_probed(const std::string& session_id, std::uint64_t log_offset);
bool stream_health_due_current(std::optional<MonoTime> started_at,
                               const std::optional<StreamHealthMark>& last, MonoTime now);
// Keeps only listed sessions in the stream-health, evidence, health-report,
// soft-signal and step books (one hold of the lock).
void stream_health_prune(const std::vector<std::string>& active_session_ids);

std::optional<MonoTime> soft_signal_last(std::string_view key);
void soft_signal_note(const std::string& key);
bool soft_signal_due(std::optional<MonoTime> started_at, std::optional<MonoTime> last,
                     MonoTime now);

// True once per process: the caller runs the push-tool check and must call
// `stream_ffmpeg_check_finish` exactly once.
bool stream_ffmpeg_check_begin();
void stream_ffmpeg_check_finish(std::optional<std::string> program, std::uint8_t tls_class);

}  // namespace plenwarth::live_gateway
