#pragma once
// Face of the live area for the processes that have a camera open (the
// packing-video recorder, the vision ingest): the outputs their video tool
// adds for live viewing.
//
// Users: packvideo/dezizidado (cmdline, records, recorder), vision/vision_ingest
// (args, the ingest's live request book), cloudsync/live_relay (the requests
// it files and the fork addresses it probes).
//
// Direct mode: while a camera records, the recorder's video tool also serves
// an MPEG-TS copy of it on a listening TCP socket of 127.0.0.1 whose port
// follows from the camera id alone, so the recorder (which listens) and the
// live feed (which connects) agree without talking to each other.
//
// Relay mode rides on the same process: while a live request stands for the
// camera, its command line gains one more output that re-encodes the picture
// for low delay and publishes it over RTSP into the local media server, where
// the relay push picks it up. Below are that output, the request that asks
// for it and the addresses of camera forks on the media server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

namespace live {

inline constexpr std::uint16_t kTapPortBase = 49152;
inline constexpr std::uint16_t kTapPortSpan = 2000;  // ports 49152 to 51151

// 49152 plus (SipHash-1-3, zero key, of the id's bytes and one 0xFF byte)
// modulo 2000. Pure; the empty id is valid ("cam1" gives 51066).
std::uint16_t live_tap_port(std::string_view camera_id);

}  // namespace live

// A request to feed one live session from a camera.
struct LiveRequest {
    std::string session_id;  // the live session
    std::string target_url;  // where the camera's picture is published

    bool operator==(const LiveRequest&) const = default;
};

namespace live_gateway {

// The local media server's RTSP port.
inline constexpr std::uint16_t kMediaServerRtspPort = 8554;

// `args` with the fork output appended (19 arguments, the last one `target`):
// the first input's video scaled to at most 720 lines, H.264 ultrafast with
// zero latency, a key frame every second, 4:2:0, published as RTSP over TCP.
// Nothing in `args` changes. Never fails.
std::vector<std::string> append_live_fork_args(std::vector<std::string> args,
                                               std::string_view target);

// "cam/" followed by the camera id, unchanged.
std::string camera_fork_path_name(std::string_view camera_id);

// "rtsp://127.0.0.1:8554/cam/" followed by the camera id.
std::string camera_fork_rtsp_url(std::string_view camera_id);

}  // namespace live_gateway
}  // namespace plenwarth
