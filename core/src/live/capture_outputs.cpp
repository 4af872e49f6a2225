/*
 * Derives the live outputs' port, addresses and tool arguments purely from what the caller passes
 * in, with no state kept between calls.
 */
#include "live/capture_outputs.hpp"

#include <fmt/format.h>

#include "base/siphash.hpp"

namespace plenwarth::live {

std::uint16_t live_tap_port(std::string_view camera_id) {
    SipHash13 h;
    h.text(camera_id);
    // The remainder is at most 1999, so the sum ends at 51151 and fits 16 bits. A remainder of
    // 1914 gives port 51066.
    return static_cast<std::uint16_t>(kTapPortBase + h.finish() % kTapPortSpan);
}

}  // namespace plenwarth::live

namespace plenwarth::live_gateway {

std::vector<std::string> append_live_fork_args(std::vector<std::string> args,
                                               std::string_view target) {
    // No shell is involved: the quotes of the scale filter reach the tool as written.
    static constexpr std::string_view kFork[] = {
        "-map",
        "0:v",
        "-vf",
        "scale=-2:'min(720,ih)'",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-tune",
        "zerolatency",
        "-force_key_frames",
        "expr:gte(t,n_forced*1)",
        "-pix_fmt",
        "yuv420p",
        "-f",
        "rtsp",
        "-rtsp_transport",
        "tcp",
    };
    // Together with the target this makes the 19 arguments the header promises.
    static_assert(std::size(kFork) == 18);
    args.reserve(args.size() + std::size(kFork) + 1);
    for (auto a : kFork) args.emplace_back(a);
    // Goes last because the tool applies options to the output named after them.
    args.emplace_back(target);
    return args;
}

std::string camera_fork_path_name(std::string_view camera_id) {
    return fmt::format("cam/{}", camera_id);
}

std::string camera_fork_rtsp_url(std::string_view camera_id) {
    return fmt::format("rtsp://127.0.0.1:{}/{}", kMediaServerRtspPort,
                       camera_fork_path_name(camera_id));
}

}  // namespace plenwarth::live_gateway
