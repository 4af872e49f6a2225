#include "packvideo/dezizidado/cmdline.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "live/capture_outputs.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {
namespace {

using Args = std::vector<std::string>;

const Args kGlobal{"-hide_banner", "-loglevel", "warning", "-y"};

Args recording(std::string n, std::string pattern) {
    return {"-map",
            "0:v",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-pix_fmt",
            "yuv420p",
            "-force_key_frames",
            "expr:gte(t,n_forced*" + n + ")",
            "-f",
            "segment",
            "-segment_time",
            n,
            "-segment_format",
            "mp4",
            "-reset_timestamps",
            "1",
            "-strftime",
            "1",
            std::move(pattern)};
}

Args tap(std::string b, std::string b2, std::uint16_t port) {
    return {"-map",
            "0:v",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-bf",
            "0",
            "-pix_fmt",
            "yuv420p",
            "-vf",
            "scale=w=1280:h=720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
            "pad=w=1280:h=720:x=(ow-iw)/2:y=(oh-ih)/2",
            "-fpsmax",
            "30",
            "-b:v",
            b,
            "-maxrate",
            b,
            "-bufsize",
            b2,
            "-force_key_frames",
            "expr:gte(t,n_forced*2)",
            "-x264-params",
            "repeat-headers=1",
            "-f",
            "fifo",
            "-fifo_format",
            "mpegts",
            "-queue_size",
            "120",
            "-drop_pkts_on_overflow",
            "1",
            "-attempt_recovery",
            "1",
            "-recover_any_error",
            "1",
            "-restart_with_keyframe",
            "1",
            "tcp://127.0.0.1:" + std::to_string(port) + "?listen"};
}

Args cat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Args build(const DeziZidadoSection& s, std::optional<LiveRequest> live = {},
           std::optional<unsigned> suffix = {}) {
    auto args =
        build_ffmpeg_args_with_live(s, "/data/pv/cam1", source_ctx(s, {}, {}), live, suffix);
    EXPECT_TRUE(args) << args.error();
    return args ? *args : Args{};
}

TEST(CaptureArgs, DefaultCameraWithACloudIdRecordsAndServesTheTap) {
    DeziZidadoSection s;
    s.device = "0";
    s.camera_id = "cam1";
    const Args input{"-f",          "v4l2",     "-framerate", "30",
                     "-video_size", "1280x720", "-i",         "/dev/video0"};
    const auto args = build(s);
    EXPECT_EQ(args, cat({kGlobal, input, recording("60", "/data/pv/cam1/seg-%Y%m%dT%H%M%S.mp4"),
                         tap("1500k", "3000k", 51066)}));
    EXPECT_EQ(args.size(), 4 + input.size() + 21 + 39);
}

TEST(CaptureArgs, TapBitrateHasAFloorOf100) {
    const std::tuple<std::uint32_t, const char*, const char*> cases[] = {
        {0, "100k", "200k"},      {50, "100k", "200k"},
        {100, "100k", "200k"},    {101, "101k", "202k"},
        {1500, "1500k", "3000k"}, {4294967295u, "4294967295k", "8589934590k"},
    };
    for (const auto& [kbps, b, b2] : cases) {
        DeziZidadoSection s;
        s.source_type = "lavfi";
        s.camera_id = "cam1";
        s.live_bitrate_kbps = kbps;
        const auto args = build(s);
        ASSERT_GE(args.size(), 39u);
        EXPECT_EQ(Args(args.end() - 39, args.end()), tap(b, b2, 51066)) << kbps;
    }
}

TEST(CaptureArgs, NoTapWithoutACameraIdOrWithLiveOff) {
    const Args input{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"};
    const auto plain =
        cat({kGlobal, input, recording("30", "/data/pv/cam1/seg-%Y%m%dT%H%M%S.mp4")});
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"", true},
        {" \t ", true},
        {"cam1", false},
    };
    for (const auto& [id, live] : cases) {
        DeziZidadoSection s;
        s.source_type = "lavfi";
        s.segment_seconds = 30;
        s.camera_id = id;
        s.live_enabled = live;
        EXPECT_EQ(build(s), plain) << id.value_or("<none>") << " live " << live;
        // A live request still gets its fork, straight after the recording output.
        const LiveRequest req{"sess-1", "rtsp://127.0.0.1:8554/cam/x"};
        EXPECT_EQ(build(s, req), live_gateway::append_live_fork_args(plain, req.target_url));
    }
}

TEST(CaptureArgs, TheForkComesAfterTheTapAndTheTapPortUsesTheIdAsStored) {
    DeziZidadoSection s;
    s.source_type = "lavfi";
    s.camera_id = " cam1 ";
    const LiveRequest req{"sess-1", live_gateway::camera_fork_rtsp_url("cam1")};
    const auto with_tap = build(s);
    EXPECT_EQ(with_tap.back(),
              "tcp://127.0.0.1:" + std::to_string(live::live_tap_port(" cam1 ")) + "?listen");
    EXPECT_EQ(build(s, req), live_gateway::append_live_fork_args(with_tap, req.target_url));
    EXPECT_EQ(build(s, req).back(), "rtsp://127.0.0.1:8554/cam/cam1");
}

TEST(CaptureArgs, SegmentPatternTakesAnOptionalSuffixOfTwoOrMore) {
    const std::pair<std::optional<unsigned>, const char*> cases[] = {
        {std::nullopt, "seg-%Y%m%dT%H%M%S.mp4"},
        {0, "seg-%Y%m%dT%H%M%S.mp4"},
        {1, "seg-%Y%m%dT%H%M%S.mp4"},
        {2, "seg-%Y%m%dT%H%M%S-2.mp4"},
        {17, "seg-%Y%m%dT%H%M%S-17.mp4"},
    };
    for (const auto& [suffix, name] : cases) {
        EXPECT_EQ(segment_name_pattern(suffix), name);
        EXPECT_EQ(segment_output_pattern("/data/pv/cam1", suffix),
                  std::string("/data/pv/cam1/") + name);
        DeziZidadoSection s;
        s.source_type = "lavfi";
        EXPECT_EQ(build(s, {}, suffix).back(), std::string("/data/pv/cam1/") + name);
    }
    EXPECT_EQ(segment_output_pattern("/data/\xFF/cam1"),
              "/data/\xEF\xBF\xBD/cam1/seg-%Y%m%dT%H%M%S.mp4");
}

TEST(CaptureArgs, UnknownSourceTypesAndSourceFailuresAreReturnedAsText) {
    DeziZidadoSection s;
    s.source_type = "usb";
    const LiveRequest req{"s", "rtsp://127.0.0.1:8554/cam/x"};
    auto r = build_ffmpeg_args_with_live(s, "/d", source_ctx(s, {}, {}), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不认识的视频源类型「usb」，已支持的源：uvc、rtsp、lavfi");

    s.source_type = "rtsp";
    s.device = "file:///etc/passwd";
    r = build_ffmpeg_args_with_live(s, "/d", source_ctx(s, {}, {}), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRtspSchemeOnlyText);

    s.source_type = "uvc";
    s.device = "";
    r = build_ffmpeg_args_with_ctx(s, "/d", source_ctx(s, {}, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoUvcDeviceText);
}

TEST(CaptureArgs, NetworkCameraInputCarriesTheLoginAndASilenceLimitBeforeTheAddress) {
    DeziZidadoSection s;
    s.source_type = "rtsp";
    s.device = "127.0.0.1:8554/ch1";
    auto r =
        build_ffmpeg_args_with_ctx(s, "/d", source_ctx(s, RtspCredentials{"op", "p@ss:/ x"}, {}));
    ASSERT_TRUE(r) << r.error();
    const Args input{"-rtsp_transport",
                     "tcp",
                     "-protocol_whitelist",
                     "rtsp,rtsps,tcp,tls",
                     "-thread_type",
                     "slice",
                     "-timeout",
                     "15000000",
                     "-i",
                     "rtsp://op:p%40ss%3A%2F%20x@127.0.0.1:8554/ch1"};
    EXPECT_EQ(Args(r->begin() + 4, r->begin() + 4 + input.size()), input);
    EXPECT_EQ(args_for_log(*r).find("p%40ss"), std::string::npos);
}

TEST(FrameArgs, OffsetIsTheShortestPlainDecimalElseTwoSecondsBeforeTheEnd) {
    const std::pair<std::optional<double>, Args> cases[] = {
        {std::nullopt, {"-sseof", "-2"}},
        {0.0, {"-ss", "0"}},
        {3.0, {"-ss", "3"}},
        {0.5, {"-ss", "0.5"}},
        {12.345, {"-ss", "12.345"}},
        {1e21, {"-ss", "1000000000000000000000"}},
        {1e-7, {"-ss", "0.0000001"}},
    };
    for (const auto& [offset, seek] : cases) {
        EXPECT_EQ(frame_ffmpeg_args("/seg/a b.mp4", "/out/f.jpg", offset),
                  cat({{"-hide_banner", "-loglevel", "error"},
                       seek,
                       {"-i", "/seg/a b.mp4", "-frames:v", "1", "-vf", "scale=960:-2", "-q:v", "5",
                        "-f", "image2", "-y", "/out/f.jpg"}}));
    }
    EXPECT_EQ(snapshot_ffmpeg_args("/seg/s.mp4", "/out/snapshot.jpg.tmp"),
              (Args{"-hide_banner", "-loglevel", "error", "-sseof", "-2", "-i", "/seg/s.mp4",
                    "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "5", "-f", "image2", "-y",
                    "/out/snapshot.jpg.tmp"}));
}

TEST(FilterQuote, BackslashesFirstThenColonsAndQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/wm.txt", "'/tmp/wm.txt'"},
        {"C:\\fonts\\it's.ttc", "'C\\:/fonts/it'\\''s.ttc'"},
        {"a:b:c", "'a\\:b\\:c'"},
        {"", "''"},
    };
    for (const auto& [path, quoted] : cases) EXPECT_EQ(ffmpeg_filter_quote(path), quoted) << path;

    const std::string style =
        "fontsize=28:fontcolor=white:borderw=2:bordercolor=black:x=w-text_w-16:y=16";
    EXPECT_EQ(watermark_drawtext_filter(std::filesystem::path("/f/a:b.ttc"), "/t/w.txt"),
              "drawtext=fontfile='/f/a\\:b.ttc':textfile='/t/w.txt':expansion=none:" + style);
    EXPECT_EQ(watermark_drawtext_filter(std::nullopt, "/t/w.txt"),
              "drawtext=textfile='/t/w.txt':expansion=none:" + style);
}

TEST(WatermarkFont, TheCjkFontOfTheFontPackage) {
    // fonts-noto-cjk is one of the station's packages: its regular face comes first.
    const auto font = watermark_fontfile();
    ASSERT_TRUE(font);
    EXPECT_EQ(*font, watermark_font_candidates().front());
    EXPECT_TRUE(std::filesystem::is_regular_file(*font));
}

TEST(Duration, FirstDurationFieldInSeconds) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"  Duration: 00:01:00.02, start: 0.000000, bitrate: 5 kb/s\n", 60.02},
        {"Input #0\nDuration:\t01:02:03.5\nDuration: 00:00:01.00,", 3723.5},
        {"Duration: 00:00:02.00:99, x", 2.0},
        {"Duration: 00:00:07", 7.0},
        {"Duration: N/A, bitrate: N/A", std::nullopt},
        {"Duration: 00:01, x", std::nullopt},
        {"Duration: 00:aa:01.0,", std::nullopt},
        {"Duration:", std::nullopt},
        {"no such field", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        const auto got = parse_ffmpeg_duration(text);
        ASSERT_EQ(got.has_value(), seconds.has_value()) << text;
        if (got) {
            EXPECT_NEAR(*got, *seconds, 1e-9) << text;
        }
    }
}

TEST(RtspHelpers, SourceKindAndLoginFingerprint) {
    const std::pair<std::string_view, bool> kinds[] = {
        {"rtsp", true}, {" rtsp\t", true}, {"RTSP", false},
        {"uvc", false}, {"lavfi", false},  {"onvif", false},
    };
    for (const auto& [type, rtsp] : kinds) EXPECT_EQ(is_rtsp_source(type), rtsp) << type;

    EXPECT_EQ(rtsp_secret_fingerprint(std::nullopt), "none");
    EXPECT_EQ(rtsp_secret_fingerprint(RtspCredentials{}),
              "6d380d20f62c6da92b9f9694e691e053ee7e5f4bc7456d48761d17776091bd07");
    const auto a = rtsp_secret_fingerprint(RtspCredentials{"admin", "secret"});
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find("secret"), std::string::npos);
    // The NUL keeps the boundary: moving a character across it changes the print.
    EXPECT_NE(a, rtsp_secret_fingerprint(RtspCredentials{"admins", "ecret"}));
    EXPECT_NE(a, rtsp_secret_fingerprint(RtspCredentials{"admin", "secreT"}));
}

}  // namespace
}  // namespace plenwarth
