// The sources' input arguments handed to the real video tool: the test
// pattern, and a network camera on loopback (tests/support/video/rtsp_lavfi.py).
#include "camera/video_source.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Runs the tool (quiet) with the source's input, then `tail`.
ProcessResult run_tool(std::string_view tool, const Args& input, const Args& tail) {
    Args argv{std::string(tool), "-hide_banner", "-nostdin", "-loglevel", "error"};
    // ffprobe gets a list of its own because -nostdin is an option of ffmpeg.
    if (tool == "ffprobe") argv = {"ffprobe", "-hide_banner", "-loglevel", "error"};
    // The input's options must come before `tail`: ffmpeg applies options to the next file named,
    // so swapping the two would turn output options into input ones.
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    auto r = run_process({.argv = argv, .timeout = 30s, .max_output = 1u << 20});
    // This fails when the tool could not be run to an end; a non-zero exit still gives a result,
    // which the caller judges with success().
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ProcessResult{};
}

std::size_t count_lines_starting(std::string_view text, std::string_view prefix) {
    std::size_t n = 0;
    for (auto line : split_lines(text)) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

TEST(VideoSourceTool, TestPatternArgumentsRunForOneSecond) {
    SourceInputCtx ctx;
    ctx.width = 640;
    ctx.height = 360;
    ctx.fps = 15;
    auto input = source_by_type("lavfi")->ffmpeg_input_args(ctx);
    ASSERT_TRUE(input);
    // framecrc prints one line per frame, starting with the stream's index, so "0," picks the
    // frames of stream 0 and skips the "#" header lines.
    auto r = run_tool("ffmpeg", *input, {"-t", "1", "-pix_fmt", "yuv420p", "-f", "framecrc", "-"});
    ASSERT_TRUE(r.success()) << r.err;
    // One second at 15 frames per second, each a 640x360 picture in 4:2:0.
    EXPECT_EQ(count_lines_starting(r.out, "0,"), 15u) << r.out;
    // The size column: 640 x 360 = 230400 bytes of luma plus two chroma planes of 320 x 180 =
    // 57600 each, 345600 in all. The space and the comma keep a longer number from matching.
    for (auto line : split_lines(r.out)) {
        if (line.starts_with("0,")) {
            EXPECT_NE(line.find(" 345600,"), std::string_view::npos) << line;
        }
    }
}

class RtspSourceTool : public ::testing::Test {
protected:
    // Reserved characters of an address and a multi-byte character.
    static constexpr std::string_view kUser = "op erator";
    // Unescaped, "@" or "/" would end the login part of the address early, and "%" would start an
    // escape.
    static constexpr std::string_view kPassword = "p:@/ %中";

    test::RtspLavfi camera{test::RtspLavfi::Login{std::string(kUser), std::string(kPassword)}};

    // The user name stays right whatever password is passed, so a refusal comes from the password.
    Args input(std::string_view path, std::string_view password) {
        SourceInputCtx ctx;
        ctx.device = camera.address(path);
        ctx.credentials = RtspCredentials{std::string(kUser), std::string(password)};
        auto args = RtspSource{}.ffmpeg_input_args(ctx);
        EXPECT_TRUE(args);
        return args ? *args : Args{};
    }
};

TEST_F(RtspSourceTool, TheLoginWithReservedCharactersOpensEachChannel) {
    ASSERT_TRUE(camera.ready());
    const std::pair<std::string_view, std::string_view> channels[] = {
        {"/ch1", "h264,640,360"},
        {"/ch2", "h264,320,180"},
    };
    for (const auto& [path, expected] : channels) {
        // csv=p=0 drops the section name, leaving "codec,width,height" and a line end for trim to
        // remove.
        auto r = run_tool("ffprobe", input(path, kPassword),
                          {"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0"});
        EXPECT_TRUE(r.success()) << path << ": " << r.err;
        EXPECT_EQ(trim(r.out), expected) << path;
    }
}

TEST_F(RtspSourceTool, AWrongPasswordIsRefusedAndNeverShown) {
    ASSERT_TRUE(camera.ready());
    static constexpr std::string_view kWrong = "wr0ng-Secret";
    auto r = run_tool("ffmpeg", input("/ch1", kWrong), {"-t", "1", "-f", "null", "-"});
    EXPECT_FALSE(r.success());
    // The 401 shows that the camera answered and refused the login; an unreachable camera would
    // also make the run fail.
    EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;

    const std::string tail = output_tail_for_log(r.err);
    const auto failure = classify_ffmpeg_exit("exit status: 1", r.err);
    // A missing detail becomes "" and so fails the search for 401.
    for (const std::string& shown : {tail, failure.detail.value_or("")}) {
        EXPECT_NE(shown.find("401"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kWrong), std::string::npos) << shown;
        // The first half alone is searched too, to catch a password that was cut or partly masked.
        EXPECT_EQ(shown.find("wr0ng"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace plenwarth
