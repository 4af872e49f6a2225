#pragma once
// One still of one pipeline camera: read from the snapshot file a packing
// recorder keeps current (usb_snapshot), or grabbed with one run of the video
// tool from a stream (direct_rtsp, nvr_channel); offered to the latest-frame
// queue, or noted and reported as a failure code.
//
// The tool gets network stream addresses only (rtsp, rtsps; the address
// builder refuses anything else, and the tool's protocols are limited to the
// network ones), writes into a private 0700 folder under the temporary
// directory (the file created exclusively, mode 0600), and is killed with its
// group and reaped when it overruns its 15 s.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"
#include "config/framepipe_section.hpp"
#include "vision/framepipe/books.hpp"

namespace plenwarth {

struct HubConfig;
struct RtspCredentials;
namespace cloud {
class MachineApi;
}

inline constexpr std::string_view kFrameSourceUnavailable = "FRAME_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kFrameCaptureFailed = "FRAME_CAPTURE_FAILED";
inline constexpr std::string_view kFramesSignPath = "/api/wms/vision/frames/sign";
inline constexpr std::string_view kFramesReportPath = "/api/wms/vision/frames/report";
inline constexpr std::chrono::milliseconds kFrameCaptureTimeout{std::chrono::seconds{15}};
// A larger snapshot file is not read.
inline constexpr std::size_t kSnapshotMaxBytes = 8u << 20;

// What a capture needs besides its camera.
struct CaptureEnv {
    const Clock* clock = nullptr;  // capture times of grabbed frames, status notes
    // The verified video tool (default: resolve_ffmpeg_program_verified()).
    std::function<std::optional<std::filesystem::path>()> resolve_tool;
    std::chrono::milliseconds timeout = kFrameCaptureTimeout;
};

// The run's state the captures share: a limiter of two, and the snapshot
// file times already offered per camera key.
struct CaptureRun {
    std::counting_semaphore<2> limiter{2};
    std::map<std::string, UtcTime> usb_seen;
};

struct CapturedFrame {
    std::string jpeg;
    UtcTime captured_at;
};

// The stream address of a camera: build_rtsp_url of its source_ref with the
// login; its refusal text (blank, or not an rtsp/rtsps address) otherwise.
Result<std::string> frame_capture_url(const FrameCameraEntry& entry,
                                      const std::optional<RtspCredentials>& credentials);

// "-hide_banner" "-loglevel" "error" "-rtsp_transport" "tcp"
// "-protocol_whitelist" "rtsp,rtsps,tcp,tls" "-i" input "-frames:v" "1" "-vf"
// "scale=640:-2" "-q:v" "5" "-y" output (17 items).
std::vector<std::string> ffmpeg_single_frame_args(std::string_view input, std::string_view output);

// A frame, or kFrameSourceUnavailable / kFrameCaptureFailed (with the warning
// lines of each case). A snapshot file is read only when it is a regular
// file of at most kSnapshotMaxBytes. A stop request kills a running tool at
// once (the capture then fails without a warning).
std::expected<CapturedFrame, std::string_view> capture_frame(const FrameCameraEntry& entry,
                                                             const Result<std::string>& address,
                                                             const CaptureEnv& env,
                                                             std::stop_token stop = {});

// Captures and offers one camera's frame; a failure is noted in `book` and
// reported (the report's outcome is dropped). `api` may be null (no report).
// A capture that `stop` ended notes and reports nothing.
void capture_and_offer(const FrameCameraEntry& entry, const HubConfig& config,
                       Guarded<LatestFrameQueue>& queue, FrameStatusBook& book,
                       const cloud::MachineApi* api, CaptureRun& run, const CaptureEnv& env,
                       std::stop_token stop = {});

}  // namespace plenwarth
