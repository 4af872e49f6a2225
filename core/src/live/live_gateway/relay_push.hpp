#pragma once
// Relay pushes: the video tool reads a session's picture from the local media
// server and publishes it to the cloud relay over WHIP. Either the media server
// runs it as a path's ready hook (the command line here), or the station runs
// it under a supervisor of its own (one thread per push watching the child,
// its stderr and the stop signal; restarted 1 s after an exit while the
// session is tracked). While the station exits the supervisor starts no tool
// but looks again every second, so a restart whose exec failed (the exit
// called off) gets its tracked sessions' pushes back.
//
// Cloud values go into URLs encoded (the session id as a path segment, the
// token as a query value) and a relay base is taken only when it is https (or
// http to loopback) without user info, quotes, blanks or control characters:
// the hook line is split into words by the media server, and the token must
// not travel in clear.
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// "<base without trailing '/'>/live/<session>/whip?token=<token>".
std::string relay_whip_url(std::string_view relay_base, std::string_view session_id,
                           std::string_view token);

// The supervised push's 11 arguments (program not included).
std::vector<std::string> relay_push_args(std::string_view fork_url, std::string_view session_id,
                                         std::string_view relay_base, std::string_view token);

// The hook command line; with a non-empty CA path it runs under
// /usr/bin/env SSL_CERT_FILE="<ca>".
std::string relay_push_command_with_ca(std::string_view program, std::string_view session_id,
                                       std::string_view relay_base, std::string_view token,
                                       const std::optional<std::string>& ca_file);
std::string relay_push_command_auto(std::string_view session_id, std::string_view relay_base,
                                    std::string_view token);
// The hook's program word (quoted when it holds a space).
std::string relay_ffmpeg_program_token();
// The supervised push's program, or none.
std::optional<std::string> relay_push_program_path();

// Whether a relay base may be used (see the header's note).
bool relay_base_acceptable(std::string_view base);
// The text of a start without a push program.
inline constexpr std::string_view kNoPushProgramText =
    "监督式直推启动失败：无可用推流件（候选 ffmpeg 全无 WHIP muxer，muxer_missing）";

// Stops the pushes of sessions not listed.
void relay_push_prune(const std::vector<std::string>& active_session_ids);

// What the supervisor of one push gets.
struct PushSupervision {
    std::string session_id;
    std::string camera_id;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> ca_file;
    std::shared_ptr<RelayPushShared> shared;
    std::shared_ptr<PushStopSignal> stop;
};
// The supervisor's body (run on a thread of its own by `relay_push_start`).
void relay_push_supervise(PushSupervision sup);

// Supervisor threads still running.
std::size_t relay_push_supervisors();
// Waits up to `limit` until no supervisor runs; true when none does. The
// station's exit sweep stops every push and then waits here.
bool relay_push_wait_supervisors_ended(std::chrono::milliseconds limit);

}  // namespace plenwarth::live_gateway
