#pragma once
// What the station learns about each session's relay push, and the verdicts
// drawn from it: the step ledger (armed, started, established, first failure,
// exits), the evidence book (from the media-server log and supervised exits),
// the line classification shared by the log scan and the push tool's stderr
// reader, and the once-per-session health report memory.
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// The class of one output line of the push tool or the media server (rules in
// order; letters compared in ASCII lower case); none for a harmless line.
std::optional<std::string_view> classify_stream_error_line(std::string_view line);

// scan_relay_log_at over a text already read (`length` becomes the offset).
RelayLogScan scan_relay_log_text(std::string_view text, std::string_view session_id,
                                 std::uint64_t length);

void relay_step_note_armed(const std::string& session_id);
void relay_step_note_started(const std::string& session_id);

}  // namespace plenwarth::live_gateway
