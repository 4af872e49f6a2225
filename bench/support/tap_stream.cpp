/*
 * Builds the recorder's whole ffmpeg command line, keeps only its tail from the second "-map" on,
 * and runs that tail behind a generated test source with a file as the destination. Each step that
 * fails returns its error text instead of running the next.
 */
#include "tap_stream.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/process.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/cmdline.hpp"

namespace plenwarth::bench {

std::expected<void, std::string> make_tap_stream(const std::filesystem::path& file, int seconds) {
    DeziZidadoSection s;
    s.source_type = "lavfi";
    s.camera_id = "bench-cam";
    s.live_enabled = true;
    SourceInputCtx ctx;
    // Keep these in step with the size and rate written out in the testsrc2 string below, which
    // replaces the source built from them.
    ctx.width = 1280;
    ctx.height = 720;
    ctx.fps = 30;
    auto args = build_ffmpeg_args_with_ctx(s, file.parent_path() / "segments", ctx);
    if (!args) return std::unexpected(args.error());
    // The recording output comes first, the tap output second.
    const auto first = std::find(args->begin(), args->end(), "-map");
    // With no "-map" at all, `first` is already the end, and `first + 1` would step past it.
    const auto tap = first == args->end() ? first : std::find(first + 1, args->end(), "-map");
    // The last argument must be the tap's address, because it is overwritten with the file path
    // below.
    if (tap == args->end() || !args->back().starts_with("tcp://127.0.0.1:"))
        return std::unexpected("the capture arguments have no tap output");
    ProcessOptions make;
    // The source without "-re": the file is made as fast as ffmpeg can.
    make.argv = {"ffmpeg",
                 "-hide_banner",
                 "-loglevel",
                 "error",
                 "-nostdin",
                 "-t",
                 std::to_string(seconds),
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=1280x720:rate=30"};
    make.argv.insert(make.argv.end(), tap, args->end());
    make.argv.back() = file.string();
    make.timeout = std::chrono::minutes(5);
    auto done = run_process(make);
    if (!done) return std::unexpected(done.error());
    if (!done->success()) return std::unexpected("ffmpeg failed: " + done->err);
    return {};
}

}  // namespace plenwarth::bench
