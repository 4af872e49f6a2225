// The ingest's pure parts: ring folder names, fingerprints, the row refusal,
// command lines, stream choices, the back-off ladder and ring retention.
#include "vision/vision_ingest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "packvideo/dezizidado/segments.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"
#include "vision/vision_ingest/args.hpp"
#include "vision/vision_ingest/ring.hpp"
#include "vision/vision_ingest/source_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(RingDirName, KeepsSafeAsciiAndOneUnderscorePerOtherCharacter) {
    struct Case {
        std::string id, want, why;
    };
    for (const auto& c : std::vector<Case>{
             {"cam 01/库", "cam_01__", "space, slash and one Chinese character"},
             {"", "unknown", "empty"},
             {"Cam-01_a", "Cam-01_a", "letters, digits, hyphen, underscore stay"},
             {"é€😀", "___", "each non-ASCII character is one underscore"},
             {"..", "__", "dots are replaced, never a parent folder"},
         }) {
        EXPECT_EQ(ring_dir_name(c.id), c.want) << c.why;
    }
    EXPECT_EQ(ring_dir_for("/r", "a b"), std::filesystem::path("/r/a_b"));
}

TEST(SpecFingerprint, SixteenHexDigitsThatFollowEveryInputButNotTheText) {
    VisionSourceSpec spec;
    spec.camera_id = "c1";
    spec.source_ref = "rtsp://10.0.0.1/ch1";
    spec.credentials = RtspCredentials{"admin", "secret-pw"};
    const IngestSettings settings{"/ring", 600, 60};
    const std::string base = spec_fingerprint(spec, settings);
    ASSERT_EQ(base.size(), 16U);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(spec_fingerprint(spec, settings), base) << "stable within a run";

    std::set<std::string> seen{base};
    auto differs = [&](VisionSourceSpec s, IngestSettings st, const char* why) {
        EXPECT_TRUE(seen.insert(spec_fingerprint(s, st)).second) << why;
    };
    auto s = spec;
    s.credentials->password = "other";
    differs(s, settings, "password");
    s = spec;
    s.credentials.reset();
    differs(s, settings, "no login");
    s = spec;
    s.channel_no = 0;
    differs(s, settings, "channel 0 is not an absent channel");
    s = spec;
    s.stream_sub = "";
    differs(s, settings, "an empty sub stream is not an absent one");
    differs(spec, {"/ring", 600, 30}, "segment seconds");
    differs(spec, {"/ring", 300, 60}, "ring seconds");
    differs(spec, {"/ring2", 600, 60}, "ring root");
}

TEST(RowRefusal, AnAddressWithAUserNameIsRefused) {
    struct Case {
        std::string address;
        bool login;
    };
    for (const auto& c : std::vector<Case>{
             {"rtsp://u:p@10.0.0.1/ch1", true},
             {"  u@10.0.0.1/ch1", true},
             {"rtsp://10.0.0.1/path@x", false},
             {"10.0.0.1/ch1", false},
             {"", false},
         }) {
        EXPECT_EQ(row_address_has_login(c.address), c.login) << c.address;
        VisionCameraRow row;
        row.id = "c";
        row.stream_main = c.address;
        EXPECT_EQ(row_refusal_note(row).has_value(), c.login) << c.address;
    }
    VisionCameraRow row;
    row.id = "c";
    row.stream_sub = "rtsp://a@h/x";
    EXPECT_EQ(row_refusal_note(row), std::string(kRowLoginRefusalNote));
}

TEST(RowToSpec, CopiesTextsAndDefaultsABlankAdapter) {
    VisionCameraRow row;
    row.id = "c1";
    row.adapter_code = "  ";
    row.source_ref = " rtsp://h/x ";
    row.channel_no = 3;
    auto spec = row.to_spec(RtspCredentials{"u", "p"});
    EXPECT_EQ(spec.adapter_code, "generic_onvif_rtsp");
    EXPECT_EQ(spec.source_ref, " rtsp://h/x ") << "copied untrimmed";
    EXPECT_EQ(spec.channel_no, 3);
    EXPECT_EQ(spec.credentials->password, "p");
    row.source_ref.reset();
    EXPECT_EQ(row.to_spec(std::nullopt).source_ref, "");
}

TEST(IngestArgs, Vectors) {
    VisionSourceSpec spec;
    spec.camera_id = "c1";
    spec.adapter_code = "generic_rtsp";
    spec.source_ref = "10.0.0.9:554/ch1";
    spec.credentials = RtspCredentials{"op erator", "p@ss:w/rd x"};
    GenericRtspAdapter rtsp;
    auto args = build_ingest_args(rtsp, spec, "/ring/c1", 60);
    ASSERT_TRUE(args) << args.error();
    const std::vector<std::string> want{"-hide_banner",
                                        "-loglevel",
                                        "warning",
                                        "-y",
                                        "-rtsp_transport",
                                        "tcp",
                                        "-protocol_whitelist",
                                        "rtsp,rtsps,tcp,tls",
                                        "-i",
                                        "rtsp://op%20erator:p%40ss%3Aw%2Frd%20x@10.0.0.9:554/ch1",
                                        "-map",
                                        "0:v",
                                        "-c",
                                        "copy",
                                        "-f",
                                        "segment",
                                        "-segment_time",
                                        "60",
                                        "-segment_format",
                                        "mp4",
                                        "-strftime",
                                        "1",
                                        "/ring/c1/seg-%Y%m%dT%H%M%S.mp4"};
    EXPECT_EQ(*args, want);

    auto suffixed = build_ingest_args(rtsp, spec, "/ring/c1", 0, 2u);
    ASSERT_TRUE(suffixed);
    EXPECT_EQ(suffixed->back(), "/ring/c1/seg-%Y%m%dT%H%M%S-2.mp4");
    EXPECT_EQ((*suffixed)[suffixed->size() - 6], "0") << "segment seconds 0 written as 0";

    // A file address never reaches the tool.
    spec.source_ref = "file:///etc/passwd";
    EXPECT_FALSE(build_ingest_args(rtsp, spec, "/ring/c1", 60));

    VisionSourceSpec uvc;
    uvc.camera_id = "u";
    uvc.adapter_code = "hub_uvc";
    uvc.source_ref = "0";
    UsbHubAdapter usb;
    auto u = build_ingest_args(usb, uvc, "/ring/u", 2);
    ASSERT_TRUE(u) << u.error();
    EXPECT_NE(std::ranges::find(*u, "libx264"), u->end()) << "a raw camera is encoded";
    uvc.adapter_code = " hub_uvc";
    auto copied = build_ingest_args(usb, uvc, "/ring/u", 2);
    ASSERT_TRUE(copied);
    EXPECT_NE(std::ranges::find(*copied, "copy"), copied->end()) << "untrimmed code copies";

    EXPECT_EQ(build_ingest_args_with_live(want, std::nullopt), want);
    auto live =
        build_ingest_args_with_live(want, LiveRequest{"s1", "rtsp://127.0.0.1:8554/cam/c1"});
    ASSERT_EQ(live.size(), want.size() + 19);
    EXPECT_EQ(live[want.size() - 1], want.back()) << "the segment output stays first";
    EXPECT_EQ(live.back(), "rtsp://127.0.0.1:8554/cam/c1");
}

TEST(IngestArgs, CodecsProfilesAndTheSingleStreamNote) {
    for (auto [codec, h265] : std::vector<std::pair<std::string, bool>>{{"hevc", true},
                                                                        {"h265", true},
                                                                        {" HEVC Main ", true},
                                                                        {"H.265", false},
                                                                        {"h264", false},
                                                                        {"", false}}) {
        EXPECT_EQ(codec_is_h265(codec), h265) << codec;
    }
    const ResolvedStream h264{"rtsp://h/main", "H264", 1920, 1080, 1};
    const ResolvedStream h265{"rtsp://h/sub", "H265", 640, 360, 1};
    auto sub_ok = select_live_profile(h264, ResolvedStream{"rtsp://h/s", "H264", 1, 1, 1}, true);
    ASSERT_TRUE(sub_ok);
    EXPECT_FALSE(sub_ok->main);
    auto main = select_live_profile(h264, h265, true);
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->main);
    EXPECT_EQ(main->stream.codec, "H264");
    EXPECT_FALSE(select_live_profile(h265, h265, true));

    const auto once = ensure_single_stream_note("正在拉流入环");
    EXPECT_EQ(once, "正在拉流入环（单流降级：未配子码流地址，主/子共用一路流）");
    EXPECT_EQ(ensure_single_stream_note(once), once);
}

TEST(IngestBackoff, LadderAndCap) {
    const std::vector<std::uint32_t> want{1, 1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::uint32_t n = 0; n < want.size(); ++n) EXPECT_EQ(backoff_secs(n), want[n]) << n;
    EXPECT_EQ(backoff_secs(4'000'000'000u), 60U);
}

// ---- ring retention -----------------------------------------------------------

const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

SegmentFile seg(int start_s, std::uint64_t size, int modified_s) {
    SegmentFile s;
    s.name = "s" + std::to_string(start_s);
    s.start = kT0 + std::chrono::seconds{start_s};
    s.size = size;
    s.modified = kT0 + std::chrono::seconds{modified_s};
    return s;
}

TEST(RingPrunePlan, WindowEdgesOpenSegmentAndRingZero) {
    struct Case {
        std::vector<SegmentFile> segments;
        int now_s;
        std::int64_t ring;
        std::vector<std::string> want;
        std::string why;
    };
    const std::vector<Case> cases{
        {{seg(0, 9000, 60), seg(60, 9000, 120), seg(120, 9000, 175)},
         660,
         600,
         {"s0"},
         "ended exactly 600 s ago: deleted"},
        {{seg(0, 9000, 60), seg(61, 9000, 120), seg(122, 9000, 175)},
         660,
         600,
         {},
         "ended 599 s ago: kept"},
        {{seg(0, 9000, 10)}, 20, 600, {}, "a single open segment is never in the plan"},
        {{seg(0, 9000, 60), seg(60, 9000, 100)},
         100,
         0,
         {"s0"},
         "ring 0: every finished segment goes, the open one stays"},
        {{seg(0, 9000, 60), seg(60, 9000, 100)}, 100, -5, {"s0"}, "a negative ring too"},
        {{seg(0, 9000, 60), seg(60, 9000, 90)},
         700,
         600,
         {"s0", "s60"},
         "a stopped camera: the newest ends at its modification time"},
        {{seg(0, 9000, 60), seg(60, 9000, 90)},
         90 + 60,
         0,
         {"s0"},
         "modified exactly segment seconds ago still counts as open"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ring_prune_plan(c.segments, kT0 + std::chrono::seconds{c.now_s}, c.ring, 60),
                  c.want)
            << c.why;
    }
    // A window beyond any date is clamped, not overflowed.
    EXPECT_TRUE(ring_prune_plan(cases[0].segments, kT0 + 660s, INT64_MAX, 60).empty());
    EXPECT_EQ(ring_prune_plan(cases[0].segments, kT0 + 660s, INT64_MIN, 60).size(), 3U)
        << "every finished segment (the newest one was last written 485 s ago)";
}

TEST(FreezeCandidates, StubsOpenSegmentAndStrictWindowEdges) {
    const std::vector<SegmentFile> ring{seg(0, 4096, 60), seg(60, 4095, 120), seg(120, 9000, 180),
                                        seg(180, 9000, 235)};
    const UtcTime now = kT0 + 240s;
    auto names = [&](UtcTime from, UtcTime to) {
        std::vector<std::string> out;
        for (const auto& s : freeze_candidates(ring, from, to, 60, now)) out.push_back(s.name);
        return out;
    };
    EXPECT_EQ(names(kT0, kT0 + 240s), (std::vector<std::string>{"s0", "s120"}))
        << "the 4095-byte stub and the open segment are left out; 4096 bytes counts";
    EXPECT_EQ(names(kT0 - 10s, kT0), std::vector<std::string>{}) << "window ends at a start";
    EXPECT_EQ(names(kT0 + 180s, kT0 + 200s), std::vector<std::string>{})
        << "window starts at an end";
    EXPECT_EQ(names(kT0 + 179s, kT0 + 200s), std::vector<std::string>{"s120"});
    EXPECT_TRUE(freeze_candidates({seg(0, 9000, 230)}, kT0, kT0 + 240s, 60, now).empty())
        << "a single segment modified 10 s ago";
}

// A fall-back hour: the first pass of the repeated hour has plain names, the
// second pass names written after the change carry "-2" and read as the
// later instant, so the prune keeps them (and the open one).
TEST(RingPrunePlan, FallBackHourKeepsTheSecondPass) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TempDir dir;
    // 2026-10-25 01:00 UTC is 02:00 CET, the second 02:00 of that night.
    const UtcTime change{std::chrono::sys_days{std::chrono::year{2026} / 10 / 25} + 1h};
    // First pass: 02:00-02:10 CEST = 00:00-00:10 UTC.
    for (int m = 0; m < 10; ++m)
        test::write_segment(dir.path(), change - 1h + std::chrono::minutes{m}, 9000,
                            change - 1h + std::chrono::minutes{m + 1});
    const UtcTime now = change + 5min + 30s;
    const auto names = folder_names(dir.path());
    const auto suffix = pick_name_suffix(names, change);
    ASSERT_EQ(suffix, 2U) << "the second pass would come to the plain names again";
    // Second pass, suffixed: 02:00-02:05 CET.
    for (int m = 0; m < 6; ++m) {
        const UtcTime start = change + std::chrono::minutes{m};
        const auto plain = test::segment_file_name(start);
        const auto path = dir.path() / (plain.substr(0, plain.size() - 4) + "-2.mp4");
        std::ofstream(path) << std::string(9000, 'v');
        test::set_file_time(path, std::min(now, start + 1min));
    }
    const auto plan = ring_prune_plan(scan_segments(dir.path()), now, 600, 60);
    // The first pass goes, but for its last segment, which counts as running
    // up to the next one's start (the second pass's first segment).
    EXPECT_EQ(plan.size(), 9U);
    for (const auto& name : plan) EXPECT_EQ(name.find("-2.mp4"), std::string::npos) << name;
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace plenwarth
