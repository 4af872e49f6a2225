#pragma once
// Relay-mode live viewing rides on a process that already has the camera
// open (the packing-video recorder): while a live request stands for the
// camera, that process's command line gains one more output that re-encodes
// the picture for low delay and publishes it over RTSP into the local media
// server, where the relay push picks it up. This is that output, the request
// that asks for it and the addresses of camera forks on the media server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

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
