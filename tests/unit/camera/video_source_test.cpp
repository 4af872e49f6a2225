#include "camera/video_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/fake_tool.hpp"
#include "support/sandbox.hpp"
#include "support/text_enum.hpp"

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
    if (!fs::exists("/usr/bin/ffmpeg")) EXPECT_TRUE(s2.ends_with("candidates[none]")) << s2;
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

}  // namespace
}  // namespace plenwarth
