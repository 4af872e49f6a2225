/*
 * Builds ffmpeg argument lists for capturing, cutting single frames and burning in watermarks, and
 * reads a duration back from ffmpeg's output. A capture list grows in a fixed order: global
 * options, the source's input, the recording, then the live tap and the live fork when wanted.
 * That order matters, because ffmpeg applies options to the next input or output named after them.
 * Only the capture builders can fail, on an unknown source type or an input the source refuses;
 * nothing is kept between calls.
 */
#include "packvideo/dezizidado/cmdline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/float_text.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/pairing.hpp"
#include "live/capture_outputs.hpp"

namespace plenwarth {

namespace {

using Args = std::vector<std::string>;

void append(Args& args, std::initializer_list<std::string_view> more) {
    for (auto a : more) args.emplace_back(a);
}

// The recording output: segment files of `seconds` each, cut at forced key frames.
void append_recording_output(Args& args, std::uint32_t seconds, std::string pattern) {
    const std::string n = std::to_string(seconds);
    append(args, {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                  "-force_key_frames"});
    // n_forced counts the key frames forced so far, so 60 forces them at 0, 60, 120 s and so on.
    // The segment muxer cuts only at key frames; without these the segments would overrun their
    // length.
    args.push_back(fmt::format("expr:gte(t,n_forced*{})", n));
    append(args, {"-f", "segment", "-segment_time"});
    args.push_back(n);
    // Each segment starts its own timestamps at zero. Without that ffmpeg
    // 5.1 finds no picture 2 s before the end of any segment but the first
    // (the preview cut), and offsets into a segment would miss.
    append(args, {"-segment_format", "mp4", "-reset_timestamps", "1", "-strftime", "1"});
    // The output name closes the group: options added after it would belong to the next output.
    args.push_back(std::move(pattern));
}

// The live tap: MPEG-TS on a loopback listener, through a fifo that drops
// packets rather than hold the recording back. No B-frames: the tap is sent
// to browsers in decode order as it comes, and reordered frames there show
// as garbage and requests for new key frames.
void append_tap_output(Args& args, std::string_view camera_id, std::uint32_t bitrate_kbps) {
    // A configured 0 becomes 100, giving "100k" for the rate and its maximum and "200k" for the
    // buffer.
    const std::uint32_t b = std::max<std::uint32_t>(bitrate_kbps, 100);
    // The picture is scaled to fit and then centred on black bars: 640x480 becomes 960x720 with
    // 160 pixels on either side. Even sizes are needed for 4:2:0 colour.
    append(args, {"-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-pix_fmt",
                  "yuv420p", "-vf",
                  "scale=w=1280:h=720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                  "pad=w=1280:h=720:x=(ow-iw)/2:y=(oh-ih)/2",
                  "-fpsmax", "30", "-b:v"});
    args.push_back(fmt::format("{}k", b));
    args.emplace_back("-maxrate");
    args.push_back(fmt::format("{}k", b));
    args.emplace_back("-bufsize");
    // Multiplied in 64 bits, since doubling a very large configured rate would wrap in 32.
    args.push_back(fmt::format("{}k", 2ull * b));
    // A key frame every 2 s and headers repeated with it let a viewer who joins midway start
    // decoding. The fifo muxer writes from its own thread and retries after errors, so a reader
    // that leaves does not end the recording.
    append(args,
           {"-force_key_frames", "expr:gte(t,n_forced*2)", "-x264-params", "repeat-headers=1", "-f",
            "fifo", "-fifo_format", "mpegts", "-queue_size", "120", "-drop_pkts_on_overflow", "1",
            "-attempt_recovery", "1", "-recover_any_error", "1", "-restart_with_keyframe", "1"});
    // With "?listen" ffmpeg is the server. The port follows from the camera id alone, so a reader
    // can work it out without being told.
    args.push_back(fmt::format("tcp://127.0.0.1:{}?listen", live::live_tap_port(camera_id)));
}

// The names come from the registry, so the sentence follows whatever sources are registered.
std::string unknown_source_text(std::string_view type) {
    std::string names;
    for (auto name : registered_source_types()) {
        if (!names.empty()) names += "、";
        names += name;
    }
    return fmt::format("不认识的视频源类型「{}」，已支持的源：{}", type, names);
}

}  // namespace

std::string segment_name_pattern(std::optional<unsigned> suffix) {
    // No suffix, 0 and 1 all give the plain name; 2 gives "seg-%Y%m%dT%H%M%S-2.mp4". The percent
    // fields pass through here untouched and are filled in by ffmpeg.
    if (!suffix || *suffix < 2) return std::string(kSegmentNamePattern);
    return fmt::format("seg-%Y%m%dT%H%M%S-{}.mp4", *suffix);
}

std::string segment_output_pattern(const std::filesystem::path& segment_dir,
                                   std::optional<unsigned> suffix) {
    return path_text(segment_dir / segment_name_pattern(suffix));
}

Result<std::vector<std::string>> build_ffmpeg_args_with_ctx(
    const DeziZidadoSection& section, const std::filesystem::path& segment_dir,
    const SourceInputCtx& ctx, std::optional<unsigned> name_suffix) {
    auto source = source_by_type(section.source_type);
    if (!source) return fail(unknown_source_text(section.source_type));
    Args args{"-hide_banner", "-loglevel", "warning", "-y"};
    auto input = source->ffmpeg_input_args(ctx);
    if (!input) return fail(std::move(input.error()));
    // Moves the strings out, so `input` must not be read afterwards.
    args.insert(args.end(), std::make_move_iterator(input->begin()),
                std::make_move_iterator(input->end()));
    append_recording_output(args, section.segment_seconds,
                            segment_output_pattern(segment_dir, name_suffix));
    // Trimming serves only the blank test; the tap port is derived from the id as it stands,
    // spaces included.
    if (section.live_enabled && section.camera_id && !trim(*section.camera_id).empty()) {
        append_tap_output(args, *section.camera_id, section.live_bitrate_kbps);
    }
    return args;
}

Result<std::vector<std::string>> build_ffmpeg_args_with_live(
    const DeziZidadoSection& section, const std::filesystem::path& segment_dir,
    const SourceInputCtx& ctx, const std::optional<LiveRequest>& live,
    std::optional<unsigned> name_suffix) {
    auto args = build_ffmpeg_args_with_ctx(section, segment_dir, ctx, name_suffix);
    // An error and a list without a live request leave by the same return, so `args` is known to
    // hold a list when it is moved below.
    if (!args || !live) return args;
    return live_gateway::append_live_fork_args(std::move(*args), live->target_url);
}

std::vector<std::string> frame_ffmpeg_args(const std::filesystem::path& segment,
                                           const std::filesystem::path& output,
                                           std::optional<double> offset_seconds) {
    Args args{"-hide_banner", "-loglevel", "error"};
    // Both ways of seeking are input options and must stand before "-i". "-ss" counts from the
    // start of the segment, "-sseof" back from its end.
    if (offset_seconds) {
        args.emplace_back("-ss");
        args.push_back(shortest_f64_fixed(*offset_seconds));
    } else {
        append(args, {"-sseof", "-2"});
    }
    args.emplace_back("-i");
    args.push_back(path_text(segment));
    // A height of -2 keeps the proportions and rounds to an even number: 1920x1080 becomes
    // 960x540.
    append(args, {"-frames:v", "1", "-vf", "scale=960:-2", "-q:v", "5", "-f", "image2", "-y"});
    args.push_back(path_text(output));
    return args;
}

std::vector<std::string> snapshot_ffmpeg_args(const std::filesystem::path& segment,
                                              const std::filesystem::path& output) {
    Args args{"-hide_banner", "-loglevel", "error", "-sseof", "-2", "-i"};
    args.push_back(path_text(segment));
    append(args, {"-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "5", "-f", "image2", "-y"});
    args.push_back(path_text(output));
    return args;
}

std::string ffmpeg_filter_quote(const std::filesystem::path& path) {
    std::string text = path_text(path);
    // Has to run before the loop, or the backslashes added there would become slashes too. For
    // example, /a\b:c ends as '/a/b\:c' with its quotes.
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string out = "'";
    for (char c : text) {
        if (c == ':') {
            out += "\\:";
        } else if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string watermark_drawtext_filter(const std::optional<std::filesystem::path>& font,
                                      const std::filesystem::path& text_file) {
    // x is measured from the right edge: on a 1920-pixel picture a text 400 wide starts at 1504.
    static constexpr std::string_view kStyle =
        "fontsize=28:fontcolor=white:borderw=2:bordercolor=black:x=w-text_w-16:y=16";
    if (font) {
        return fmt::format("drawtext=fontfile={}:textfile={}:expansion=none:{}",
                           ffmpeg_filter_quote(*font), ffmpeg_filter_quote(text_file), kStyle);
    }
    return fmt::format("drawtext=textfile={}:expansion=none:{}", ffmpeg_filter_quote(text_file),
                       kStyle);
}

std::vector<std::filesystem::path> watermark_font_candidates() {
    return {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
            "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"};
}

std::optional<std::filesystem::path> watermark_fontfile() {
    for (auto& p : watermark_font_candidates()) {
        std::error_code ec;
        // The error_code form makes a path that cannot be examined count as absent, and the search
        // goes on to the next font.
        const auto st = std::filesystem::status(p, ec);
        if (!ec && std::filesystem::exists(st)) return p;
    }
    return std::nullopt;
}

std::optional<double> parse_ffmpeg_duration(std::string_view output) {
    static constexpr std::string_view kKey = "Duration:";
    const auto at = output.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = output.substr(at + kKey.size());
    // When only white space follows, the search returns npos; the minimum turns that into the
    // remaining length, as remove_prefix must not go past the end.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n\v\f")));
    auto token = rest.substr(0, rest.find_first_of("\n ,"));
    double parts[3] = {0, 0, 0};
    // "00:01:30.50, start" is cut to "00:01:30.50" and read as 0, 1 and 30.5, which makes 90.5 s.
    // Anything after a third colon is ignored.
    for (double& part : parts) {
        const auto colon = token.find(':');
        auto value = parse_f64(token.substr(0, colon));
        if (!value) return std::nullopt;
        part = *value;
        token = colon == std::string_view::npos ? std::string_view{} : token.substr(colon + 1);
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

bool is_rtsp_source(std::string_view source_type) {
    auto source = source_by_type(source_type);
    // Goes by the source's kind, not its type name; an unknown type counts as not RTSP.
    return source && source->kind() == "rtsp";
}

std::string rtsp_secret_fingerprint(const std::optional<RtspCredentials>& credentials) {
    if (!credentials) return "none";
    std::string material = credentials->username;
    // The NUL keeps the two fields apart: without it, user "ab" with password "c" and user "a"
    // with password "bc" would give the same fingerprint.
    material.push_back('\0');
    material += credentials->password;
    return hash_token("zidarezero-gate", material);
}

}  // namespace plenwarth
