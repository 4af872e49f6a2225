/*
 * Pins the pieces that make up an evidence bundle: temporary file names, the ffmpeg concat list,
 * the watermark filter graph, the transcode arguments, archive entry names for snapshots, and the
 * JSON manifest. The pieces depend on each other: the list and brand image are inputs 0 and 1 of
 * the transcode, and the graph refers to them by those numbers and ends in the label that the
 * arguments map. Most checks compare exact text, so a change in order, quoting or number format
 * fails here. No ffmpeg run is needed.
 */
#include "packvideo/cloud/b3_bundle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/time.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

using test::at;

TEST(B3Bundle, TempPathsKeepTheNamingRules) {
    struct Case {
        const char* id;
        const char *list, *text, *image, *video, *archive;
    };
    const Case cases[] = {
        {"abc", "pv-b3-abc.list.txt", "pv-b3-abc.wm.txt", "pv-b3-abc.brand.png", "pv-b3-abc.mp4",
         "pv-b3-abc.zip"},
        // Setting the extension replaces what follows the last dot; the
        // archive name is a plain concatenation.
        {"a.b", "pv-b3-a.list.txt", "pv-b3-a.wm.txt", "pv-b3-a.brand.png", "pv-b3-a.mp4",
         "pv-b3-a.b.zip"},
    };
    for (const auto& c : cases) {
        // For id a.b the stem is pv-b3-a.b; replacing the extension drops .b and gives
        // pv-b3-a.mp4, while appending .zip keeps it.
        const auto p = b3_temp_paths("/w", c.id);
        EXPECT_EQ(p.list, fs::path("/w") / c.list) << c.id;
        EXPECT_EQ(p.text, fs::path("/w") / c.text) << c.id;
        EXPECT_EQ(p.image, fs::path("/w") / c.image) << c.id;
        EXPECT_EQ(p.video, fs::path("/w") / c.video) << c.id;
        EXPECT_EQ(p.archive, fs::path("/w") / c.archive) << c.id;
    }
}

TEST(B3Bundle, ConcatListTable) {
    struct Case {
        const char* why;
        std::vector<fs::path> paths;
        std::string want;
    };
    // Each path sits in single quotes, where a quote cannot be escaped directly: the quoted part
    // is closed, an escaped quote is added and a new part is opened. The invalid byte FF becomes
    // EF BF BD, the UTF-8 form of the replacement character U+FFFD. An empty input is a success
    // with empty text, not an error.
    const Case cases[] = {
        {"empty", {}, ""},
        {"two paths in order",
         {"/a/seg-1.mp4", "/b/seg-2.mp4"},
         "file '/a/seg-1.mp4'\nfile '/b/seg-2.mp4'\n"},
        {"single quote", {"/a/it's.mp4"}, "file '/a/it'\\''s.mp4'\n"},
        {"bytes that are not UTF-8",
         {fs::path(std::string("/a/\xff.mp4"))},
         "file '/a/\xEF\xBF\xBD.mp4'\n"},
        {"colon and backslash stay", {"/a/b:c\\d.mp4"}, "file '/a/b:c\\d.mp4'\n"},
        {"a relative path is made absolute",
         {"segs/cam/seg-1.mp4"},
         "file '" + (fs::current_path() / "segs/cam/seg-1.mp4").string() + "'\n"},
    };
    for (const auto& c : cases) {
        auto got = concat_list_content(c.paths);
        ASSERT_TRUE(got) << c.why;
        EXPECT_EQ(*got, c.want) << c.why;
    }
    // A line end would start a directive of its own: the list is refused.
    for (const char* bad : {"/a/x.mp4'\nfile '/b/other.mp4", "/a/x\r.mp4"}) {
        // The bad path follows a good one to show that the whole call fails and no partial list is
        // returned.
        auto got = concat_list_content({"/a/ok.mp4", fs::path(bad)});
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), kConcatListLineEnd);
    }
}

TEST(B3Bundle, FilterGraphByteForByte) {
    // The trace text is drawn on the video first, then the image is made 80% opaque, scaled, laid
    // on top, and the brand text is drawn last. Scaling takes the width from the video and the
    // shape from the image: for a 1920 wide video and a 300x100 image that is 384 wide and
    // 384*100/300 = 128 high. The 64 pixel bottom margin leaves room for the brand line beneath
    // the image. With expansion=none, percent signs in the text file are drawn as they are.
    const std::string with_font =
        "[0:v]drawtext=fontfile='/f/Noto.ttc':textfile='/w/pv-b3-s.wm.txt':expansion=none:"
        "fontsize=28:fontcolor="
        "white:borderw=2:bordercolor=black:x=w-text_w-16:y=16[pv_trace];[1:v]format=rgba,"
        "colorchannelmixer=aa=0.8[pv_wm0];[pv_wm0][pv_trace]scale2ref=w='in_w*0.20':h='in_w*0.20*"
        "main_h/main_w'[pv_wm][pv_base];[pv_base][pv_wm]overlay=x='main_w-overlay_w-16':y='main_"
        "h-overlay_h-64'[pv_brand];[pv_brand]drawtext=fontfile='/f/Noto.ttc':text='www.x.example':"
        "fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor=black@0.5:x=w-text_w-16:y=h-text_"
        "h-14[vout]";
    EXPECT_EQ(export_watermark_filter_complex(fs::path("/f/Noto.ttc"), "/w/pv-b3-s.wm.txt",
                                              "www.x.example"),
              with_font);
    // Without a font both drawtext steps omit the fontfile option entirely. The colon in the path
    // gets a backslash because a bare colon separates filter options.
    const std::string without_font =
        "[0:v]drawtext=textfile='/w/a\\:b.txt':expansion=none:fontsize=28:fontcolor=white:"
        "borderw=2:bordercolor="
        "black:x=w-text_w-16:y=16[pv_trace];[1:v]format=rgba,colorchannelmixer=aa=0.8[pv_wm0];[pv_"
        "wm0][pv_trace]scale2ref=w='in_w*0.20':h='in_w*0.20*main_h/main_w'[pv_wm][pv_base];[pv_"
        "base][pv_wm]overlay=x='main_w-overlay_w-16':y='main_h-overlay_h-64'[pv_brand];[pv_brand]"
        "drawtext=text='www.x.example':fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor="
        "black@0.5:x=w-text_w-16:y=h-text_h-14[vout]";
    EXPECT_EQ(export_watermark_filter_complex(std::nullopt, "/w/a:b.txt", "www.x.example"),
              without_font);
    // The build's brand text is the default.
    EXPECT_NE(export_watermark_filter_complex(std::nullopt, "/t")
                  .find("text='" + std::string(build_watermark_brand_text()) + "'"),
              std::string::npos);
}

TEST(B3Bundle, TranscodeArguments) {
    // Order matters to ffmpeg: options before an -i apply to that input, so -loop belongs to the
    // image, while -ss and -t come after both inputs and apply to the output. The looped image
    // never ends by itself, so -t is what bounds the result. Setting -safe to 0 lets the list hold
    // absolute paths, and the question mark in 0:a? lets footage without sound pass.
    const auto args = b3_transcode_args("/w/l.txt", "/w/b.png", 0, 90.25, "G", "/w/v.mp4");
    const std::vector<std::string> want = {"-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-f",
                                           "concat",
                                           "-safe",
                                           "0",
                                           "-i",
                                           "/w/l.txt",
                                           "-loop",
                                           "1",
                                           "-i",
                                           "/w/b.png",
                                           "-ss",
                                           "0.000",
                                           "-t",
                                           "90.250",
                                           "-filter_complex",
                                           "G",
                                           "-map",
                                           "[vout]",
                                           "-map",
                                           "0:a?",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "veryfast",
                                           "-crf",
                                           "23",
                                           "-c:a",
                                           "aac",
                                           "-movflags",
                                           "+faststart",
                                           "-y",
                                           "/w/v.mp4"};
    EXPECT_EQ(args, want);
    EXPECT_EQ(args.size(), 35u);
    // Positions 14 and 16 hold the values of -ss and -t. Times are printed with three decimals, so
    // 0.0004 s rounds to 0.000.
    EXPECT_EQ(b3_transcode_args("l", "b", 12.5, 0.0004, "G", "v")[14], "12.500");
    EXPECT_EQ(b3_transcode_args("l", "b", 12.5, 0.0004, "G", "v")[16], "0.000");
}

TEST(B3Bundle, SnapshotEntryNames) {
    struct Case {
        const char* key;
        std::optional<std::string> want;
    };
    // Only the part after the last slash is kept, and non-ASCII names pass unchanged. Keys whose
    // last part is empty, a dot name, or holds a backslash or control character give no entry,
    // since a name such as .. would lead out of the snapshots folder when unpacked.
    const Case cases[] = {
        {"kf/2024/a.jpg", "snapshots/a.jpg"},
        {"a.jpg", "snapshots/a.jpg"},
        {"org/win/快照.jpg", "snapshots/快照.jpg"},
        {"kf/dir/", std::nullopt},
        {"", std::nullopt},
        {"kf/a\\b.jpg", std::nullopt},
        {"kf/.", std::nullopt},
        {"kf/..", std::nullopt},
        {"..", std::nullopt},
        {"kf/a\nb.jpg", std::nullopt},
        {"kf/a\x7f.jpg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(evidence_snapshot_entry_name(c.key), c.want) << c.key;
}

TEST(B3Bundle, BrandImageIsThePng) {
    const auto png = brand_lockup_png();
    // The eight bytes compared below are the PNG signature, so the size must exceed 8 for there to
    // be any image behind it.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

// The base input leaves the event fields and window times unset, so the first manifest test sees
// them as null and the event test fills in what it needs. The segment has a folder in its path to
// show that the manifest lists the bare file name.
B3BundleInput manifest_input() {
    B3BundleInput in;
    in.session_id = "s1";
    in.window_id = "w1";
    in.shipment_no = "SH/1";
    in.hub_id = "hub-1";
    in.watermark_text = "仅供 SH/1 取证";
    in.range_start_at = at("2024-03-05T10:00:00Z");
    in.range_end_at = at("2024-03-05T10:01:00.5Z");
    in.segments = {SegmentFile{"cam1/seg-a.mp4", "/r/cam1/seg-a.mp4", 1234,
                               at("2024-03-05T09:59:00Z"), at("2024-03-05T10:00:00Z")}};
    return in;
}

TEST(B3Bundle, ManifestWithoutEventAndWithSigningNote) {
    SnapshotFetchResult snaps;
    snaps.note = "事件快照图签发失败（x），证据包未含快照图。";
    const std::string text = b3_manifest(manifest_input(), snaps, at("2024-03-05T10:02:00.123Z"));
    const std::string brand(build_watermark_brand_text());
    // Times are written in UTC with a +00:00 offset, and a fraction appears only when there is
    // one: 10:01:00.5 becomes 10:01:00.500, while 10:00:00 stays without. The brand is spliced in
    // because it depends on the build.
    EXPECT_EQ(text,
              "{\"event_id\":null,\"events\":[],\"generated_at\":\"2024-03-05T10:02:00.123+00:00\","
              "\"hub_id\":\"hub-1\",\"range_end_at\":\"2024-03-05T10:01:00.500+00:00\","
              "\"range_start_at\":\"2024-03-05T10:00:00+00:00\",\"segments\":[{\"bytes\":1234,"
              "\"file_name\":\"seg-a.mp4\",\"start_at\":\"2024-03-05T09:59:00+00:00\"}],"
              "\"session_id\":\"s1\",\"shipment_no\":\"SH/1\",\"snapshots\":[],"
              "\"snapshots_missing\":true,\"snapshots_missing_keyframe_ids\":[],"
              "\"snapshots_note\":\"事件快照图签发失败（x），证据包未含快照图。\",\"watermark\":{"
              "\"brand\":\"" +
                  brand +
                  "\",\"generated_at\":\"2024-03-05T10:02:00.123+00:00\",\"session_id\":\"s1\","
                  "\"text\":\"仅供 SH/1 取证\"},\"window_closed_at\":null,\"window_id\":\"w1\","
                  "\"window_opened_at\":null}");
}

TEST(B3Bundle, ManifestEventObject) {
    struct Case {
        const char* why;
        std::optional<std::string> type;
        std::optional<std::string> event_at;
        nlohmann::json want;
    };
    // An event time with an offset is converted, so 18:00:30+08:00 becomes 10:00:30 UTC. A time
    // that cannot be parsed falls back to the range start, 10:00:00, instead of failing the
    // manifest. A missing type drops its key, unlike the top-level fields, which stay as null.
    const Case cases[] = {
        {"type and time",
         "scan_fail",
         "2024-03-05T18:00:30+08:00",
         {{"at", "2024-03-05T10:00:30+00:00"}, {"event_id", "e1"}, {"type", "scan_fail"}}},
        {"no type, no key",
         std::nullopt,
         "2024-03-05T10:00:30Z",
         {{"at", "2024-03-05T10:00:30+00:00"}, {"event_id", "e1"}}},
        {"unreadable time: the range start",
         "t",
         "yesterday",
         {{"at", "2024-03-05T10:00:00+00:00"}, {"event_id", "e1"}, {"type", "t"}}},
    };
    for (const auto& c : cases) {
        auto in = manifest_input();
        in.event_id = "e1";
        in.event_type = c.type;
        in.event_at = c.event_at;
        in.window_opened_at = at("2024-03-05T09:59:00Z");
        SnapshotFetchResult snaps;
        // The last value is the image body; its four characters appear in the manifest only as a
        // byte count of 4.
        snaps.snapshots = {{"snapshots/a.jpg", "k1", "o/a.jpg", "JPEG"}};
        const auto m = nlohmann::json::parse(b3_manifest(in, snaps, at("2024-03-05T10:02:00Z")));
        // The explicit array call matters, since a braced list holding one json value may be taken
        // as a copy of that value.
        EXPECT_EQ(m["events"], nlohmann::json::array({c.want})) << c.why;
        EXPECT_EQ(m["event_id"], "e1");
        EXPECT_EQ(m["snapshots_missing"], false);
        EXPECT_EQ(m["snapshots_note"], nullptr);
        EXPECT_EQ(m["window_opened_at"], "2024-03-05T09:59:00+00:00");
        EXPECT_EQ(m["snapshots"],
                  nlohmann::json::parse(R"([{"bytes":4,"entry_name":"snapshots/a.jpg",)"
                                        R"("keyframe_id":"k1","object_key":"o/a.jpg",)"
                                        R"("source":"cloud_sign_download"}])"));
    }
}

}  // namespace
}  // namespace plenwarth
