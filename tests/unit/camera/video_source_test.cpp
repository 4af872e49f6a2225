#include "camera/video_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/text_enum.hpp"
#include "support/video/fake_v4l2.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> as_strings(const std::vector<fs::path>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.string());
    return out;
}

TEST(FfmpegLocation, MergesCandidatesInOrderWithoutRepeats) {
    struct Case {
        const char* name;
        std::string path_env;
        std::vector<fs::path> resources;
        std::set<std::string> existing;
        std::vector<std::string> expected;
    };
    const std::vector<fs::path> res = {"/app/../share/plenwarth/resources/ffmpeg",
                                       "/app/../share/plenwarth/ffmpeg", "/app/resources/ffmpeg",
                                       "/app/ffmpeg"};
    const Case cases[] = {
        {"resource copies, then PATH, then fixed folders",
         "/bin:/usr/bin",
         res,
         {"/app/resources/ffmpeg", "/app/ffmpeg", "/usr/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg"},
         {"/app/resources/ffmpeg", "/app/ffmpeg", "/usr/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg"}},
        {"only the first PATH folder holding ffmpeg counts",
         "/a:/b",
         {},
         {"/a/ffmpeg", "/b/ffmpeg"},
         {"/a/ffmpeg"}},
        {"a PATH hit that is also a resource copy is listed once, at its resource place",
         "/app",
         res,
         {"/app/ffmpeg"},
         {"/app/ffmpeg"}},
        {"same path spelled with doubled separators is one entry",
         "/app//",
         res,
         {"/app/ffmpeg", "/app//ffmpeg"},
         {"/app/ffmpeg"}},
        {"/usr/local/bin found through PATH is not repeated among the fixed folders",
         "/usr/local/bin:/usr/bin",
         {},
         {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"},
         {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}},
        {"an empty PATH entry means the working directory", "", {}, {"ffmpeg"}, {"ffmpeg"}},
        {"nothing anywhere gives an empty list", "/x:/y", res, {}, {}},
    };
    for (const auto& c : cases) {
        auto exists = [&](const fs::path& p) { return c.existing.count(p.string()) > 0; };
        EXPECT_EQ(as_strings(ffmpeg_candidates_with(c.path_env, c.resources, exists)), c.expected)
            << c.name;
    }
}

TEST(FfmpegLocation, ResourceFolderLayout) {
    EXPECT_EQ(as_strings(bundled_ffmpeg_paths_from("/opt/pw/bin", "ffmpeg-stream")),
              (std::vector<std::string>{"/opt/pw/bin/../share/plenwarth/resources/ffmpeg-stream",
                                        "/opt/pw/bin/../share/plenwarth/ffmpeg-stream",
                                        "/opt/pw/bin/resources/ffmpeg-stream",
                                        "/opt/pw/bin/ffmpeg-stream"}));
    auto own = bundled_ffmpeg_paths();
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[3], *executable_folder() / "ffmpeg");
}

TEST(FfmpegLocation, EnvironmentOverrideWinsOnlyWhenItNamesAFile) {
    test::TempDir dir;
    auto tool = test::make_fake_tool(dir.path(), "my-ffmpeg", "exit 0");
    {
        test::ScopedEnv env("TREVOLAN_FFMPEG", tool.string());
        EXPECT_EQ(resolve_ffmpeg_candidates(), std::vector<fs::path>{tool});
    }
    test::ScopedEnv path("PATH", dir.path().string());
    for (std::string ignored : {dir.path().string(), (dir.path() / "missing").string()}) {
        test::ScopedEnv env("TREVOLAN_FFMPEG", ignored);
        for (const auto& c : resolve_ffmpeg_candidates())
            EXPECT_NE(c, fs::path(ignored)) << ignored;
    }
}

TEST(FfmpegLocation, VerificationSkipsFailingHangingAndMissingTools) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"exits 0", "echo 'ffmpeg version 6.0'", true},
        {"exits 1", "exit 1", false},
        {"killed by a signal", "kill -9 $$", false},
        {"never ends", "exec sleep 30", false},
    };
    for (const auto& c : cases) {
        auto tool = test::make_fake_tool(dir.path(), "ff", c.body);
        test::ScopedEnv env("TREVOLAN_FFMPEG", tool.string());
        auto started = std::chrono::steady_clock::now();
        auto got = resolve_ffmpeg_program_verified(2s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
        if (c.accepted)
            EXPECT_EQ(got, tool) << c.name;
        else
            EXPECT_FALSE(got) << c.name;
    }
}

TEST(FfmpegLocation, RealDebianToolIsVerified) {
    test::ScopedEnv env("TREVOLAN_FFMPEG", "/usr/bin/ffmpeg");
    EXPECT_EQ(resolve_ffmpeg_program_verified(), fs::path("/usr/bin/ffmpeg"));
    // Debian's build carries no WHIP muxer.
    test::ScopedEnv stream("TREVOLAN_FFMPEG_STREAM", std::nullopt);
    EXPECT_EQ(stream_ffmpeg_candidates(), std::vector<fs::path>{"/usr/bin/ffmpeg"});
    EXPECT_FALSE(resolve_stream_ffmpeg_program_verified());
}

TEST(FfmpegLocation, LiveRelayBuildNeedsTheWhipMuxer) {
    test::TempDir dir;
    auto whip =
        test::make_fake_tool(dir.path(), "ff-stream", "printf ' E whip            WHIP muxer\\n'");
    auto main = test::make_fake_tool(dir.path(), "ff-main", "printf ' E mp4  MP4\\n'");
    test::ScopedEnv m("TREVOLAN_FFMPEG", main.string());
    {
        test::ScopedEnv s("TREVOLAN_FFMPEG_STREAM", whip.string());
        EXPECT_EQ(stream_ffmpeg_candidates(), (std::vector<fs::path>{whip, main}));
        EXPECT_EQ(resolve_stream_ffmpeg_program_verified(), whip);
    }
    test::ScopedEnv s("TREVOLAN_FFMPEG_STREAM", (dir.path() / "missing").string());
    EXPECT_EQ(stream_ffmpeg_candidates(), std::vector<fs::path>{main});
    EXPECT_FALSE(resolve_stream_ffmpeg_program_verified());
}

TEST(FfmpegLocation, CertificateBundleAndRelayTlsProbe) {
    test::TempDir dir;
    auto ca = dir.path() / "ca.pem";
    test::write_all(ca, "pem");
    {
        test::ScopedEnv env("TREVOLAN_FFMPEG_CA_FILE", (dir.path() / "missing.pem").string());
        EXPECT_FALSE(resolve_ca_bundle_path());
    }
    test::ScopedEnv env("TREVOLAN_FFMPEG_CA_FILE", ca.string());
    EXPECT_EQ(resolve_ca_bundle_path(), ca);

    auto log = dir.path() / "probe.log";
    auto tls_fail = test::make_fake_tool(
        dir.path(), "relay-bad",
        "echo \"$SSL_CERT_FILE|$5\" > '" + log.string() +
            "'; echo 'error:0A000086:SSL routines::certificate verify failed' >&2");
    EXPECT_EQ(probe_relay_tls(tls_fail, "https://relay.example///"), std::optional<bool>(true));
    EXPECT_EQ(test::read_all(log), ca.string() + "|https://relay.example/\n");

    auto answered = test::make_fake_tool(dir.path(), "relay-ok",
                                         "echo 'Server returned 404 Not Found' >&2; exit 1");
    EXPECT_EQ(probe_relay_tls(answered, "https://relay.example"), std::optional<bool>(false));
    auto silent = test::make_fake_tool(dir.path(), "relay-quiet", "exit 0");
    EXPECT_EQ(probe_relay_tls(silent, "https://relay.example"), std::nullopt);
}

TEST(FfmpegLocation, SummaryShowsMissesAndCandidates) {
    test::TempDir dir;
    auto tool = test::make_fake_tool(dir.path(), "ffmpeg", "exit 0");
    test::ScopedEnv env("TREVOLAN_FFMPEG", tool.string());
    auto s = ffmpeg_resolution_summary();
    auto own = bundled_ffmpeg_paths();
    std::string expected = "bundled[";
    for (std::size_t i = 0; i < own.size(); ++i)
        expected += (i ? "," : "") + own[i].string() + ":miss";
    expected += "] candidates[" + tool.string() + "]";
    EXPECT_EQ(s, expected);

    test::ScopedEnv none("TREVOLAN_FFMPEG", std::nullopt);
    test::ScopedEnv path("PATH", dir.path().string() + "/empty");
    auto s2 = ffmpeg_resolution_summary();
    if (!fs::exists("/usr/bin/ffmpeg")) {
        EXPECT_TRUE(s2.ends_with("candidates[none]")) << s2;
    }
}

TEST(FfmpegListings, FilterAndMuxerProbes) {
    const std::string filters =
        "Filters:\n"
        "  T.. = Timeline support\n"
        " ... scale             V->V       Scale the input video size.\n"
        " T.C drawbox           V->V       Draw a colored box on the input video.\n"
        "scale\n"
        " ... overlay  VV->V  Uses drawtext internally\n";
    struct Case {
        const char* name;
        std::string_view listing, filter;
        bool expected;
    };
    const Case cases[] = {
        {"second word matches", filters, "scale", true},
        {"another listed filter", filters, "drawbox", true},
        {"a single-word line never matches", "scale\n", "scale", false},
        {"a word in the description does not count", filters, "drawtext", false},
        {"case matters", filters, "Scale", false},
        {"empty listing", "", "scale", false},
        {"CRLF lines", " T.. drawtext  V->V x\r\n", "drawtext", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ffmpeg_has_filter(c.listing, c.filter), c.expected) << c.name;

    EXPECT_TRUE(ffmpeg_muxers_contain_whip(" E whip   WHIP muxer\n"));
    EXPECT_FALSE(ffmpeg_muxers_contain_whip(" E WHIP   muxer\n"));
    EXPECT_FALSE(ffmpeg_muxers_contain_whip(" E whip,rtp x\n"));
    EXPECT_FALSE(ffmpeg_muxers_contain_whip(""));
}

TEST(FfmpegOutput, ClassifiesEndedRuns) {
    using K = FfmpegFailureKind;
    struct Case {
        const char* name;
        std::string_view status, tail;
        K kind;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {"disk full", "exit status: 1", "[mp4] No space left on device", K::OutputFile,
         "[mp4] No space left on device"},
        {"busy wins over permission", "exit status: 1",
         "Device or resource BUSY\npermission denied", K::DeviceBusy, "permission denied"},
        {"input i/o error is busy", "exit status: 1", "Error opening input: I/O error",
         K::DeviceBusy, "Error opening input: I/O error"},
        {"input error without i/o error falls through", "exit status: 1",
         "Error opening input: Not found", K::DeviceGone, "Error opening input: Not found"},
        {"permission", "exit status: 1", "Operation not permitted", K::Permission,
         "Operation not permitted"},
        {"size refused", "exit status: 1", "Selected framerate (30) is not supported",
         K::FormatUnsupported, "Selected framerate (30) is not supported"},
        {"not supported without a size word, ended normally", "exit status: 0",
         "codec not supported\ninvalid argument", K::InputEnded, "invalid argument"},
        {"abort signal, empty output", "signal: 6 (SIGABRT)", "", K::Permission, std::nullopt},
        {"exit 1, empty output", "exit status: 1", "", K::Unknown, std::nullopt},
        {"output-files line loses to an earlier error line", "exit status: 1",
         "Stream error here\nsomething\nError opening output files: Invalid argument",
         K::OutputFile, "Stream error here"},
        {"only the output-files line", "exit status: 1", "ERROR OPENING OUTPUT FILES: x",
         K::OutputFile, "ERROR OPENING OUTPUT FILES: x"},
        {"no error line: the last line", "exit status: 1", "  first  \n\n  last line \n",
         K::Unknown, "last line"},
        {"detail is masked", "exit status: 1", "rtsp://admin:s3cret@10.0.0.9/live: error 404",
         K::Unknown, "rtsp://***@10.0.0.9/live: error 404"},
    };
    for (const auto& c : cases) {
        auto f = classify_ffmpeg_exit(c.status, c.tail);
        EXPECT_EQ(f.kind, c.kind) << c.name << " got " << to_string(f.kind);
        EXPECT_EQ(f.detail, c.detail) << c.name;
        EXPECT_EQ(f.message, ffmpeg_failure_message(c.kind)) << c.name;
    }
    EXPECT_EQ(classify_ffmpeg_exit("exit status: 1", "").message, "录像进程异常退出");
}

TEST(FfmpegOutput, EveryKindHasItsNameAndItsOwnMessage) {
    test::expect_enum_texts_hold<FfmpegFailureKind>(
        "expected one of `OutputFile`, `Permission`, `DeviceBusy`, `DeviceGone`, "
        "`FormatUnsupported`, `InputEnded`, `Unknown`");
    std::set<std::string_view> messages;
    for (const auto& [kind, name] : rec::EnumTexts<FfmpegFailureKind>::values) {
        EXPECT_FALSE(ffmpeg_failure_message(kind).empty()) << name;
        EXPECT_TRUE(messages.insert(ffmpeg_failure_message(kind)).second) << name;
    }
}

TEST(FfmpegOutput, DetailIsCutByCharacters) {
    auto f = classify_ffmpeg_exit("exit status: 1", std::string(500, 'x'));
    EXPECT_EQ(f.detail, std::string(160, 'x'));
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "错";
    auto g = classify_ffmpeg_exit("exit status: 1", chinese);
    std::string first160;
    for (int i = 0; i < 160; ++i) first160 += "错";
    EXPECT_EQ(g.detail, first160);
}

TEST(FfmpegOutput, MasksCredentialsInFreeText) {
    struct Case {
        const char* name;
        std::string_view in, out;
    };
    const Case cases[] = {
        {"user and password", "Input #0, rtsp, from 'rtsp://admin:pw@10.0.0.5:554/Streaming/101':",
         "Input #0, rtsp, from 'rtsp://***@10.0.0.5:554/Streaming/101':"},
        {"no user information", "rtsp://10.0.0.5/live ok", "rtsp://10.0.0.5/live ok"},
        {"two addresses on one line", "a rtsp://u:p@h1/x b rtsps://v:q@h2/y",
         "a rtsp://***@h1/x b rtsps://***@h2/y"},
        {"an @ in the password: the last @ closes it", "rtsp://u:p@ss@host/x", "rtsp://***@host/x"},
        {"an @ standing first is left", "rtsp://@host/x", "rtsp://@host/x"},
        {"an address running into a later line with an @ hides more, never less",
         "rtsp://hostA\nuser@x/y", "rtsp://***@x/y"},
        {"line feed is not a stop character", "rtsp://u:p\n@h/x", "rtsp://***@h/x"},
        {"a raw slash in the password is still masked", "rtsp://admin:pa/ss@cam/live",
         "rtsp://***@cam/live"},
        {"a raw # in the password is still masked", "rtsp://admin:p#ss@cam/live",
         "rtsp://***@cam/live"},
        {"an @ in a path without a password stays", "http://example.com/a@b",
         "http://example.com/a@b"},
        {"no address at all", "plain text with @ signs", "plain text with @ signs"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_ffmpeg_output(c.in), c.out) << c.name;
}

TEST(FfmpegOutput, MasksOnlyThePasswordOfOneAddress) {
    struct Case {
        const char* name;
        std::string_view in, out;
    };
    const Case cases[] = {
        {"user and password", "rtsp://admin:secret@192.168.1.10:554/stream1",
         "rtsp://admin:***@192.168.1.10:554/stream1"},
        {"bare user name kept", "rtsp://admin@cam/stream", "rtsp://admin@cam/stream"},
        {"no scheme", "admin:secret@cam", "admin:secret@cam"},
        {"no user information", "rtsp://cam:554/stream", "rtsp://cam:554/stream"},
        {"password with @ and :", "rtsp://u:p@s:s@cam/x", "rtsp://u:***@cam/x"},
        {"no path", "rtsps://u:p@cam", "rtsps://u:***@cam"},
        {"a raw slash in the password", "rtsp://u:pa/ss@cam/x", "rtsp://u:***@cam/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_rtsp_url(c.in), c.out) << c.name;
}

TEST(FfmpegOutput, LogTail) {
    EXPECT_EQ(output_tail_for_log("\r\n"), "<empty>");
    EXPECT_EQ(output_tail_for_log(""), "<empty>");
    EXPECT_EQ(output_tail_for_log(" a\r\nb\n"), "a  b");
    std::string long_text(400, 'y');
    EXPECT_EQ(output_tail_for_log(long_text), std::string(300, 'y'));
    // The cut would fall inside the address: it is masked before cutting.
    std::string with_url = "rtsp://admin:topsecret@cam/live " + std::string(290, 'z');
    auto tail = output_tail_for_log(with_url);
    EXPECT_EQ(tail.find("topsecret"), std::string::npos) << tail;
}

TEST(FfmpegOutput, RelayTlsVerdict) {
    EXPECT_EQ(classify_relay_tls_probe("SSL ROUTINES and HTTP error"), std::optional<bool>(true));
    EXPECT_EQ(classify_relay_tls_probe("certificate verify failed"), std::optional<bool>(true));
    EXPECT_EQ(classify_relay_tls_probe("Server returned 401"), std::optional<bool>(false));
    EXPECT_EQ(classify_relay_tls_probe("Invalid data found"), std::optional<bool>(false));
    EXPECT_EQ(classify_relay_tls_probe("Connection refused"), std::nullopt);
}

// ---- video sources ----------------------------------------------------------

namespace sources {

using Args = std::vector<std::string>;

SourceInputCtx ctx_with(std::string device, std::optional<std::string> fallback = std::nullopt) {
    SourceInputCtx c;
    c.device = std::move(device);
    c.fallback_device = std::move(fallback);
    return c;
}

TEST(VideoSources, InputArgumentsPerKind) {
    SourceInputCtx auto_capture = ctx_with("/dev/v4l/by-id/usb-Cam-video-index0");
    auto_capture.capture_auto = true;
    SourceInputCtx small = ctx_with("");
    small.width = 640;
    small.height = 360;
    small.fps = 15;
    SourceInputCtx with_login = ctx_with(" 192.168.1.20:554/stream1 ");
    with_login.credentials = RtspCredentials{"admin", "p@ss"};

    struct Case {
        const char* why;
        std::string_view type;
        SourceInputCtx ctx;
        Result<Args> expected;
        bool present;
    };
    const std::string no_cam(kNoUvcDeviceText);
    const Case cases[] = {
        {"a bare number is that video node", "uvc", ctx_with("0"),
         Args{"-f", "v4l2", "-framerate", "30", "-video_size", "1280x720", "-i", "/dev/video0"},
         true},
        {"leading zeros do not reach the node name", "uvc", ctx_with(" 007 "),
         Args{"-f", "v4l2", "-framerate", "30", "-video_size", "1280x720", "-i", "/dev/video7"},
         true},
        {"blank device falls back to the listed default", "uvc", ctx_with("  ", " 2 "),
         Args{"-f", "v4l2", "-framerate", "30", "-video_size", "1280x720", "-i", "/dev/video2"},
         true},
        {"automatic capture passes neither size nor rate", "uvc", auto_capture,
         Args{"-f", "v4l2", "-i", "/dev/v4l/by-id/usb-Cam-video-index0"}, true},
        {"nothing configured and nothing listed", "uvc", ctx_with("", " "), fail(no_cam), false},
        {"a configured name outside /dev does not fall back", "uvc", ctx_with("FaceTime", "0"),
         fail(no_cam), false},
        {"a path outside /dev", "uvc", ctx_with("/tmp/video0"), fail(no_cam), false},
        {"a path climbing out of /dev", "uvc", ctx_with("/dev/../etc/shadow"), fail(no_cam), false},
        {"/dev itself", "uvc", ctx_with("/dev/"), fail(no_cam), false},
        {"stream over TCP with only the RTSP protocols and a silence limit", "rtsp",
         ctx_with("cam.local/live"),
         Args{"-rtsp_transport", "tcp", "-protocol_whitelist", "rtsp,rtsps,tcp,tls", "-thread_type",
              "slice", "-timeout", "15000000", "-i", "rtsp://cam.local/live"},
         true},
        {"login goes into the address", "rtsp", with_login,
         Args{"-rtsp_transport", "tcp", "-protocol_whitelist", "rtsp,rtsps,tcp,tls", "-thread_type",
              "slice", "-timeout", "15000000", "-i",
              "rtsp://admin:p%40ss@192.168.1.20:554/stream1"},
         true},
        {"no address", "rtsp", ctx_with(" "), fail(std::string(kNoRtspAddressText)), true},
        {"another scheme never reaches the tool", "rtsp", ctx_with("file:///etc/passwd"),
         fail(std::string(kRtspSchemeOnlyText)), true},
        {"test pattern at the configured size and rate", "lavfi", small,
         Args{"-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=15"}, true},
        {"test pattern at the defaults", "lavfi", ctx_with(""),
         Args{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"}, true},
    };
    for (const auto& c : cases) {
        auto source = source_by_type(c.type);
        ASSERT_TRUE(source) << c.why;
        EXPECT_EQ(source->kind(), c.type);
        EXPECT_EQ(source->ffmpeg_input_args(c.ctx), c.expected) << c.why;
        EXPECT_EQ(source->device_present(c.ctx), c.present) << c.why;
    }
}

TEST(VideoSources, RegistryLookupIsExactAfterTrimming) {
    EXPECT_EQ(registered_source_types(), (std::vector<std::string_view>{"uvc", "rtsp", "lavfi"}));
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" rtsp ", "rtsp"}, {"\tlavfi\n", "lavfi"}, {"uvc", "uvc"}, {"RTSP", ""}, {"usb", ""},
        {"", ""},           {"rtsp2", ""},          {"uv c", ""},
    };
    for (const auto& [type, kind] : cases) {
        auto source = source_by_type(type);
        EXPECT_EQ(source ? source->kind() : "", kind) << "type [" << type << "]";
    }
    EXPECT_EQ(source_by_type("rtsp"), source_by_type(" rtsp")) << "one shared source per kind";
}

TEST(VideoSources, StreamAddresses) {
    using Creds = std::optional<RtspCredentials>;
    struct Case {
        const char* why;
        std::string_view address;
        Creds creds;
        Result<std::string> expected;
    };
    const auto refused = fail(std::string(kRtspSchemeOnlyText));
    const Case cases[] = {
        {"trimmed, scheme put in front", " 192.168.1.20:554/stream1 ", std::nullopt,
         "rtsp://192.168.1.20:554/stream1"},
        {"empty login adds nothing", "192.168.1.20/s", RtspCredentials{"", ""},
         "rtsp://192.168.1.20/s"},
        {"user without password keeps the colon", "192.168.1.20:554/stream1",
         RtspCredentials{"admin", ""}, "rtsp://admin:@192.168.1.20:554/stream1"},
        {"password without user keeps the colon", "cam/s", RtspCredentials{"", "x"},
         "rtsp://:x@cam/s"},
        {"reserved characters of a password", "cam/s", RtspCredentials{"ad min", ":@/ %"},
         "rtsp://ad%20min:%3A%40%2F%20%25@cam/s"},
        {"a Chinese password as its UTF-8 bytes", "cam/s", RtspCredentials{"u", "密码"},
         "rtsp://u:%E5%AF%86%E7%A0%81@cam/s"},
        {"unreserved characters stay", "cam", RtspCredentials{"a-b.c_d~", "Z9"},
         "rtsp://a-b.c_d~:Z9@cam"},
        {"a login in the address wins", "rtsp://own:pw@cam/s", RtspCredentials{"u", "p"},
         "rtsp://own:pw@cam/s"},
        {"an @ after the first / is no login", "rtsp://cam/path@x", RtspCredentials{"u", "p"},
         "rtsp://u:p@cam/path@x"},
        {"rtsps kept", "rtsps://cam:322/s", RtspCredentials{"u", "p"}, "rtsps://u:p@cam:322/s"},
        {"scheme letter case", "RTSP://Cam/S", std::nullopt, "rtsp://Cam/S"},
        {"a later :// is not a scheme", "cam/s?next=http://elsewhere", std::nullopt,
         "rtsp://cam/s?next=http://elsewhere"},
        {"a :// after a login is not a scheme", "u:p://x@cam/s", std::nullopt,
         "rtsp://u:p://x@cam/s"},
        {"http refused", "http://cam/s", std::nullopt, refused},
        {"file refused", "file:///etc/passwd", RtspCredentials{"u", "p"}, refused},
        {"rtmp refused", "rtmp://cam/live", std::nullopt, refused},
        {"a scheme with its own characters", "rtsp+x.y-z://cam", std::nullopt, refused},
        {"blank", " \t ", RtspCredentials{"u", "p"}, fail(std::string(kNoRtspAddressText))},
    };
    for (const auto& c : cases) EXPECT_EQ(build_rtsp_url(c.address, c.creds), c.expected) << c.why;
}

TEST(VideoSources, EveryByteOutsideTheUnreservedSetIsEncoded) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = percent_encode_userinfo(all);
    std::size_t i = 0;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool keep = std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~';
        ASSERT_LT(i, encoded.size());
        if (keep) {
            EXPECT_EQ(encoded[i], c) << b;
            i += 1;
        } else {
            EXPECT_EQ(encoded.substr(i, 3), fmt::format("%{:02X}", b)) << b;
            i += 3;
        }
    }
    EXPECT_EQ(i, encoded.size());
}

TEST(VideoSources, ArgumentsInLogLinesShowNoPassword) {
    SourceInputCtx c = ctx_with("cam.local/live\n");
    c.credentials = RtspCredentials{"admin", "s3cret:/x"};
    auto args = RtspSource{}.ffmpeg_input_args(c);
    ASSERT_TRUE(args);
    const std::string line = args_for_log(*args);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("admin"), std::string::npos) << line;
    EXPECT_NE(line.find("cam.local/live"), std::string::npos) << line;
    EXPECT_EQ(args_for_log({"-i", "rtsp://cam/\x1b[2Jx\r\nforged"}), "-i rtsp://cam/[2Jxforged");
}

TEST(VideoSources, CaptureModeStepsDown) {
    using Modes = std::vector<VideoMode>;
    const Modes hd{{1920, 1080, 30, "mjpeg"}, {1280, 720, 30, "mjpeg"}, {1280, 720, 60, "yuyv"}};
    struct Case {
        const char* why;
        Modes modes;
        CaptureSetting now;
        std::optional<CaptureSetting> expected;
    };
    const Case cases[] = {
        {"ladder from 1080p", {}, {1920, 1080, 25}, CaptureSetting{1280, 720, 25}},
        {"ladder from 720p", {}, {1280, 720, 30}, CaptureSetting{960, 540, 30}},
        {"ladder from 540p", {}, {960, 540, 30}, CaptureSetting{640, 480, 30}},
        {"ladder ends at 640x480", {}, {640, 480, 30}, std::nullopt},
        {"ladder below a size between steps", {}, {1000, 600, 30}, CaptureSetting{960, 540, 30}},
        {"last of equal areas, rate capped by it",
         hd,
         {1920, 1080, 60},
         CaptureSetting{1280, 720, 60}},
        {"rate below the mode's maximum stays",
         hd,
         {1920, 1080, 25},
         CaptureSetting{1280, 720, 25}},
        {"a mode's lower maximum caps the rate",
         {{1280, 720, 60, {}}, {1280, 720, 15, {}}},
         {1920, 1080, 30},
         CaptureSetting{1280, 720, 15}},
        {"no reported rate keeps the rate",
         {{800, 600, 0, {}}},
         {1280, 720, 50},
         CaptureSetting{800, 600, 50}},
        {"largest area below wins over list order",
         {{320, 240, 30, {}}, {1024, 768, 30, {}}, {640, 480, 30, {}}},
         {1280, 720, 30},
         CaptureSetting{1024, 768, 30}},
        {"an equal area is not smaller: ladder",
         {{1280, 720, 30, {}}},
         {1280, 720, 30},
         CaptureSetting{960, 540, 30}},
        {"no smaller mode at the bottom", {{640, 480, 30, {}}}, {320, 240, 30}, std::nullopt},
        {"huge sizes do not overflow",
         {{65535, 65535, 30, {}}},
         {4294967295u, 4294967295u, 30},
         CaptureSetting{65535, 65535, 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower_mode_below(c.modes, c.now.width, c.now.height, c.now.fps), c.expected)
            << c.why;
    }
}

TEST(VideoSources, ModesAsJson) {
    const std::vector<VideoMode> modes{{1280, 720, 30, "mjpeg"}, {640, 480, 0, std::nullopt}};
    EXPECT_EQ(to_json(modes).dump(),
              R"([{"width":1280,"height":720,"fps_max":30,"pixel_format":"mjpeg"},)"
              R"({"width":640,"height":480,"fps_max":0,"pixel_format":null}])");
}

}  // namespace sources

// ---- local camera listing ------------------------------------------------

namespace listing {

const test::FakeUsbDevice kC920{"1-2", "046d", "082d", "A1B2C3D4"};

DiscoveredDevice device(std::string id, std::string label, std::optional<std::string> stable = {},
                        std::string capability = "standard") {
    DiscoveredDevice d = discovered(id, label);
    d.stable_id = std::move(stable);
    EXPECT_EQ(d.capability, capability) << label;
    return d;
}

class CameraListing : public ::testing::Test {
protected:
    CameraListing() { reset_listing_warnings_for_tests(); }
    test::TempDir dir;
    test::FakeV4l2 tree{dir.path()};
    test::LogCapture log{spdlog::level::warn};
};

TEST_F(CameraListing, CaptureNodeListedAndItsMetadataNodeLeftOut) {
    tree.add_node(0, "HD Pro Webcam C920", "0", kC920, 0);
    tree.add_node(1, "HD Pro Webcam C920", "1", kC920, 0);
    const auto devices = discover_video_devices(tree.roots());
    EXPECT_EQ(devices, (std::vector<DiscoveredDevice>{
                           device("0", "HD Pro Webcam C920", "linux-v4l2:046d:082d:A1B2C3D4")}));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(identity_tail(devices[0].stable_id), "B2C3D4");
    EXPECT_EQ(pick_default_uvc_device(devices), devices[0]);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CameraListing, TwinCamerasAreListedWithoutAStableId) {
    const test::FakeUsbDevice left{"1-1", "1bcf", "2284", std::nullopt};
    const test::FakeUsbDevice right{"1-3.2", "1bcf", "2284", std::nullopt};
    tree.add_node(0, "USB Camera", "0", left);
    tree.add_node(1, "USB Camera", "1", left);
    tree.add_node(2, "USB Camera", "0", right);
    tree.add_node(3, "USB Camera", "1", right);
    EXPECT_EQ(
        discover_video_devices(tree.roots()),
        (std::vector<DiscoveredDevice>{device("0", "USB Camera"), device("2", "USB Camera")}));
    // Each keeps an id of its own (its USB folder stands in for the missing
    // serial), but the shared name cannot say which is which.
    EXPECT_EQ(video_device_unique_ids(tree.roots()),
              (std::vector<CaptureDevicePair>{{"USB Camera", "1bcf:2284#1-1"},
                                              {"USB Camera", "1bcf:2284#1-3.2"}}));
}

TEST_F(CameraListing, NodesInNumberOrderJudgedByDeviceOrIndex) {
    tree.add_node(10, "Intel(R) RealSense(TM) Depth Camera 435 RGB", "0",
                  test::FakeUsbDevice{"2-1", "8086", "0b07", "F1230450"}, 3);
    tree.add_node(2, "Integrated Camera", "0", test::FakeUsbDevice{"3-4", "04f2", "b6d9", ""});
    tree.add_node(4, "Plain file node", "0");
    tree.add_plain_dev_file(4);  // opens, but answers no capability query
    tree.add_node(7, "Platform camera", "0");
    tree.add_node(9, "", "0");  // nameless nodes are not cameras
    EXPECT_EQ(discover_video_devices(tree.roots()),
              (std::vector<DiscoveredDevice>{
                  device("2", "Integrated Camera", "linux-v4l2:04f2:b6d9#3-4"),
                  device("7", "Platform camera"),
                  device("10", "Intel(R) RealSense(TM) Depth Camera 435 RGB",
                         "linux-v4l2:8086:0b07:F1230450", "depth"),
              }));
}

TEST_F(CameraListing, WarningsOncePerProcessAndNoneForAMissingFolder) {
    // No class folder: no camera driver, so no camera; nothing to warn about.
    EXPECT_EQ(discover_video_devices({dir.path() / "nowhere", dir.path() / "dev"}),
              std::vector<DiscoveredDevice>{});
    EXPECT_TRUE(log.lines().empty());

    // Nodes, none a camera: their lines go into the warning, control
    // characters dropped.
    tree.add_node(0, "Meta\x1b[2J data\rnode", "1", kC920);
    tree.add_node(1, "Codec", "2");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(discover_video_devices(tree.roots()).size(), 0u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "warning video_source: v4l2 设备枚举无产出（解析 0 "
                  "台，后续同类不再重复打此日志），原始输出尾部: video0 [index=1] Meta[2J datanode "
                  "video1 [index=2] Codec"});

    // A class folder that cannot be read.
    test::write_all(dir.path() / "file", "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(discover_video_devices({dir.path() / "file", dir.path() / "dev"}).size(), 0u);
    EXPECT_EQ(log.count("list_devices 进程起不来（Not a directory，回空表，"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(CameraListing, NoUsableToolListsNothing) {
    tree.add_node(0, "HD Pro Webcam C920", "0", kC920);
    auto tool = test::make_fake_tool(dir.path(), "ff", "exit 1");
    test::ScopedEnv env("TREVOLAN_FFMPEG", tool.string());
    EXPECT_EQ(discover_video_devices(tree.roots()).size(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning video_source: list_devices 进程起不来（无可用 "
                               "ffmpeg（解析/校验未过），回空表，后续同类不再重复打此日志）"});
}

TEST(CameraRecords, StableIdsOnlyWhereTheMatchIsUnambiguous) {
    using Pairs = std::vector<CaptureDevicePair>;
    struct Case {
        const char* why;
        std::vector<std::string> labels;
        Pairs pairs;
        std::vector<std::optional<std::string>> expected;
    };
    const Case cases[] = {
        {"one name, one pair", {"Cam A", "Cam B"}, {{"Cam B", "x:y:1"}}, {{}, "linux-v4l2:x:y:1"}},
        {"names compare with case", {"cam a"}, {{"Cam A", "x:y:1"}}, {{}}},
        {"shared label", {"Cam", "Cam"}, {{"Cam", "a"}, {"Cam", "b"}}, {{}, {}}},
        {"one label, two pairs", {"Cam"}, {{"Cam", "a"}, {"Cam", "b"}}, {{}}},
        {"no pairs", {"Cam"}, {}, {{}}},
    };
    for (const auto& c : cases) {
        std::vector<DiscoveredDevice> devices;
        for (std::size_t i = 0; i < c.labels.size(); ++i)
            devices.push_back(discovered(std::to_string(i), c.labels[i]));
        auto out = attach_macos_unique_ids(devices, c.pairs);
        ASSERT_EQ(out.size(), c.expected.size()) << c.why;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].stable_id, c.expected[i]) << c.why << " #" << i;
            EXPECT_EQ(out[i].label, c.labels[i]) << c.why;
        }
    }
}

TEST(CameraRecords, NameRules) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        // name, capability, screen capture
        {"Intel RealSense D435", "depth", false},
        {"ORBBEC Astra", "depth", false},
        {"fEmTo Bolt", "depth", false},
        {"Gemini 2", "depth", false},
        {"Kinect v2", "depth", false},
        {"Stereo DEPTH module", "depth", false},
        {"HD Pro Webcam C920", "standard", false},
        {"Capture screen 0", "standard", true},
        {"  CAPTURE SCREEN 1", "standard", true},
        {"  screen ", "standard", true},
        {"Screen Recorder", "standard", false},
        {"x11 screen-capture", "standard", true},
        {"ŞCREEN", "standard", false},
    };
    for (const auto& [name, capability, screen] : cases) {
        EXPECT_EQ(detect_capability(name), capability) << name;
        EXPECT_EQ(is_screen_capture_device(name), screen) << name;
    }
    EXPECT_EQ(pick_default_uvc_device({discovered("0", "Capture screen 0"),
                                       discovered("1", "screen"), discovered("2", "Webcam")}),
              discovered("2", "Webcam"));
    EXPECT_EQ(pick_default_uvc_device({discovered("0", "Capture screen 0")}), std::nullopt);
    EXPECT_EQ(pick_default_uvc_device({}), std::nullopt);
}

TEST(CameraRecords, IdentityTails) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"mac-avf:cam-00A1B2C3D4", "B2C3D4"},
        {"abc", std::nullopt},
        {"a:b#12-34", "1234"},
        {"linux-v4l2:046d:082d:a1b2c3d4", "B2C3D4"},
        {"linux-v4l2:1bcf:2284#1-3.2", std::nullopt},
        {"linux-v4l2:1bcf:2284#3-10.4.1", "31041"},
        {"nocolon-abcdefgh", "CDEFGH"},
        {"x:#", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [id, tail] : cases)
        EXPECT_EQ(identity_tail(id), tail) << id.value_or("<none>");
}

TEST(CameraRecords, JsonKeysInOrderAndAbsentOnesLeftOut) {
    DiscoveredDevice bare = discovered("0", "Webcam");
    EXPECT_EQ(to_json(bare).dump(),
              R"({"id":"0","label":"Webcam","kind":"uvc","local_key":"","capability":"standard"})");
    DiscoveredDevice full = bare;
    full.stable_id = "linux-v4l2:1:2:3";
    full.local_key = "cloud:7";
    full.port_path = "1-2";
    EXPECT_EQ(to_json(std::vector{full}).dump(),
              R"([{"id":"0","label":"Webcam","kind":"uvc","stable_id":"linux-v4l2:1:2:3",)"
              R"("local_key":"cloud:7","port_path":"1-2","capability":"standard"}])");
    EXPECT_EQ(list_video_modes("0"), std::vector<VideoMode>{});
}

}  // namespace listing

}  // namespace
}  // namespace plenwarth
