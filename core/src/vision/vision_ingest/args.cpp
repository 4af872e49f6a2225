/*
 * Builds the video tool's argument list for ring recording and makes the small codec and device
 * choices around it. The recording arguments come first, and a live request can then extend them
 * with a further output. Nothing here keeps state, so equal inputs give equal answers.
 */
#include "vision/vision_ingest/args.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "camera/video_source.hpp"
#include "packvideo/segment_files.hpp"

namespace plenwarth {

Result<std::vector<std::string>> build_ingest_args(const VisionAdapter& adapter,
                                                   const VisionSourceSpec& spec,
                                                   const std::filesystem::path& ring_dir,
                                                   std::uint32_t segment_seconds,
                                                   std::optional<unsigned> name_suffix) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "warning", "-y"};
    // The input options must precede the output options, because ffmpeg applies options to the
    // next file named.
    auto input = adapter.input_args(spec, true);
    if (!input) return fail(input.error());
    args.insert(args.end(), input->begin(), input->end());
    if (spec.adapter_code == kAdapterHubUvc) {
        // Only this adapter's picture is encoded anew; the others keep the camera's codec. Both
        // branches map video alone, so sound is not recorded.
        args.insert(args.end(), {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast",
                                 "-pix_fmt", "yuv420p"});
    } else {
        args.insert(args.end(), {"-map", "0:v", "-c", "copy"});
    }
    args.insert(args.end(), {"-f", "segment", "-segment_time", std::to_string(segment_seconds),
                             "-segment_format", "mp4", "-strftime", "1"});
    // The pattern is the output name and closes this output's options; "-strftime 1" makes the
    // tool fill in its time fields.
    args.push_back(segment_output_pattern(ring_dir, name_suffix));
    return args;
}

std::vector<std::string> build_ingest_args_with_live(std::vector<std::string> args,
                                                     const std::optional<LiveRequest>& request) {
    if (!request) return args;
    return live_gateway::append_live_fork_args(std::move(args), request->target_url);
}

bool codec_is_h265(std::string_view codec) {
    const std::string_view t = trim(codec);
    return find_ascii_ci(t, "H265") != std::string_view::npos ||
           find_ascii_ci(t, "HEVC") != std::string_view::npos;
}

std::optional<LiveProfileChoice> select_live_profile(const ResolvedStream& main,
                                                     const ResolvedStream& sub, bool /*analysis*/) {
    // An empty codec text counts as not H.265, so a sub stream of unknown codec is taken. With sub
    // "H265" and main "H264" the result is the main stream and true.
    if (!codec_is_h265(sub.codec)) return LiveProfileChoice{sub, false};
    if (!codec_is_h265(main.codec)) return LiveProfileChoice{main, true};
    return std::nullopt;
}

std::string ensure_single_stream_note(std::string_view text) {
    // The appended note itself holds this marker, so a second call leaves the text unchanged.
    if (text.find("单流降级") != std::string_view::npos) return std::string(text);
    return std::string(text) + std::string(kSingleStreamNote);
}

bool usb_device_present(const VisionSourceSpec& spec) {
    if (trim(spec.source_ref).empty()) return false;
    // The choice looks at the device texts only (no fallback device here).
    SourceInputCtx ctx;
    ctx.device = spec.source_ref;
    return ctx.effective_uvc_device().has_value();
}

}  // namespace plenwarth
