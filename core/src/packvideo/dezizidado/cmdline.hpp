#pragma once
// The video tool's argument lists of the packing-video recorder, and the
// small text helpers around them:
// - the continuous capture of one camera: segment files, and on request the
//   local live tap and the live fork, all outputs of one process;
// - one-frame extractions (the preview picture, a still frame of a segment);
// - the quoting rule and the watermark filter of burnt-in watermarks, the
//   watermark font, and a clip's duration read from the tool's output;
// - whether a source type is RTSP, and the fingerprint of a camera's login.
//
// Every builder returns only the arguments (one text per argument, never a
// shell string); the caller puts the program in front and starts it. A list
// may carry a camera password inside an address: log it only through
// args_for_log (camera/video_source.hpp). Pure, stateless, any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "camera/video_source.hpp"
#include "config/camera_secrets.hpp"
#include "config/dezizidado_section.hpp"
#include "live/capture_outputs.hpp"
#include "packvideo/segment_files.hpp"  // IWYU pragma: export

namespace plenwarth {

// The segment name and output patterns and the one-frame cut of a segment
// (frame_ffmpeg_args) are declared in packvideo/segment_files.hpp.

// The full capture of one camera from its (overlaid) section:
//   "-hide_banner" "-loglevel" "warning" "-y"; the source's input arguments;
//   the recording output (19 arguments: H.264 veryfast 4:2:0, a key frame
//   every `segment_seconds`, segment muxer into segment_output_pattern);
//   when `live_enabled` and a non-blank `camera_id`: the live tap output (39
//   arguments: MPEG-TS without B-frames at max(live_bitrate_kbps, 100) kbit/s, fitted into
//   1280x720, through a dropping fifo to tcp://127.0.0.1:<live_tap_port>?listen).
// Fails with "不认识的视频源类型「<type>」，已支持的源：uvc、rtsp、lavfi" for an
// unknown source type, or with the source's own sentence.
Result<std::vector<std::string>> build_ffmpeg_args_with_ctx(
    const DeziZidadoSection& section, const std::filesystem::path& segment_dir,
    const SourceInputCtx& ctx, std::optional<unsigned> name_suffix = std::nullopt);

// build_ffmpeg_args_with_ctx, then with a live request the fork output
// (live_gateway::append_live_fork_args with its target) after every other
// output. An error comes back unchanged, without a fork.
Result<std::vector<std::string>> build_ffmpeg_args_with_live(
    const DeziZidadoSection& section, const std::filesystem::path& segment_dir,
    const SourceInputCtx& ctx, const std::optional<LiveRequest>& live,
    std::optional<unsigned> name_suffix = std::nullopt);

// The preview picture, 480 wide, 2 s before the end of a closed segment.
std::vector<std::string> snapshot_ffmpeg_args(const std::filesystem::path& segment,
                                              const std::filesystem::path& output);

// A path as the value of a filter option: "\" becomes "/", then ":" becomes
// "\:" and "'" becomes "'\''", all inside single quotes.
std::string ffmpeg_filter_quote(const std::filesystem::path& path);

// The drawtext filter of a watermark read from `text_file`: 28 pixels, white
// with a 2-pixel black border, 16 pixels from the top and right edges; with
// `font` it names that font file. The text is drawn as it stands (no "%{…}"
// expansion, "%" and "\" kept): a watermark holding "%" would otherwise draw
// nothing while the tool still exits with success.
std::string watermark_drawtext_filter(const std::optional<std::filesystem::path>& font,
                                      const std::filesystem::path& text_file);

// The watermark fonts looked for, in order (the Noto CJK fonts of Debian's
// fonts-noto-cjk, which hold the Chinese glyphs).
std::vector<std::filesystem::path> watermark_font_candidates();

// The first watermark font the file system reports (links followed), or none.
std::optional<std::filesystem::path> watermark_fontfile();

// The seconds of the first "Duration: HH:MM:SS.ss" of the tool's output, or
// none (no such text, "N/A", a part that is not a number).
std::optional<double> parse_ffmpeg_duration(std::string_view output);

// Whether `source_type` names a registered source of the "rtsp" kind.
bool is_rtsp_source(std::string_view source_type);

// "none" without a login; else the salted SHA-256 (hex, 64 characters) of
// user, NUL, password, which changes with the login and does not reveal it.
std::string rtsp_secret_fingerprint(const std::optional<RtspCredentials>& credentials);

}  // namespace plenwarth
