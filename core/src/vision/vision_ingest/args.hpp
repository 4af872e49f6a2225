#pragma once
// The video tool's command line of a camera's ring recording, its optional
// live fork, and the small stream decisions of the ingest and the live path.
// Plain functions: nothing starts a process or logs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "camera/vision_source.hpp"
#include "live/capture_outputs.hpp"

namespace plenwarth {

// "-hide_banner" "-loglevel" "warning" "-y", the adapter's main-stream input,
// then for "hub_uvc" (exact) "-map" "0:v" "-c:v" "libx264" "-preset"
// "veryfast" "-pix_fmt" "yuv420p", for every other adapter "-map" "0:v" "-c"
// "copy", then "-f" "segment" "-segment_time" N "-segment_format" "mp4"
// "-strftime" "1" and the ring folder joined with the segment name pattern
// (with `name_suffix` >= 2 the "-N" suffixed one). The adapter's error text
// is passed on unchanged.
Result<std::vector<std::string>> build_ingest_args(const VisionAdapter& adapter,
                                                   const VisionSourceSpec& spec,
                                                   const std::filesystem::path& ring_dir,
                                                   std::uint32_t segment_seconds,
                                                   std::optional<unsigned> name_suffix = {});

// `args` with the live fork output appended when a request is given.
std::vector<std::string> build_ingest_args_with_live(std::vector<std::string> args,
                                                     const std::optional<LiveRequest>& request);

// Trimmed, ASCII upper case, contains "H265" or "HEVC".
bool codec_is_h265(std::string_view codec);

// The stream a live view takes: the sub stream unless it is H.265, else the
// main stream unless it is H.265 too, else nothing (H.265 only, no transcoding).
struct LiveProfileChoice {
    ResolvedStream stream;
    bool main = false;
    bool operator==(const LiveProfileChoice&) const = default;
};
std::optional<LiveProfileChoice> select_live_profile(const ResolvedStream& main,
                                                     const ResolvedStream& sub, bool analysis);

inline constexpr std::string_view kSingleStreamNote =
    "（单流降级：未配子码流地址，主/子共用一路流）";
// The text with kSingleStreamNote appended, unless it already holds "单流降级".
std::string ensure_single_stream_note(std::string_view text);

// Whether the camera source names a local camera node (the USB choice of the camera
// sources, looking at the texts only).
bool usb_device_present(const VisionSourceSpec& spec);

}  // namespace plenwarth
