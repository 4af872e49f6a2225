/*
 * Checks reading and writing of the [frame_pipeline] table and its camera list, using a small test
 * document that holds this section instead of the full config. Texts go in through read(), come
 * back out through write_section, and are compared with entries built by camera(). The tests cover
 * defaults, accepted spellings, refusal messages, a field kept out of the file, and the exact text
 * of a filled section. They share helpers but no state.
 */
#include "config/framepipe_section.hpp"

#include <gtest/gtest.h>

#include "support/core/section_text.hpp"
#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

using test::error_message;
using FpDoc = test::Doc<FramePipelineSection, "frame_pipeline">;

// The text must name the frame_pipeline table itself, since FpDoc places the section under that
// key. Failure comes back in the result, so callers test it before dereferencing.
Result<FramePipelineSection> read(std::string_view toml) { return test::read_section<FpDoc>(toml); }

// The defaults for ref and enabled match what the reader fills in for missing keys, so a camera
// made from three arguments equals one read from three keys. nvr_host is left unset.
FrameCameraEntry camera(std::string origin, std::string id, FrameSourceKind kind,
                        std::string ref = "", bool enabled = true) {
    FrameCameraEntry c;
    c.origin = std::move(origin);
    c.camera_id = std::move(id);
    c.source_kind = kind;
    c.source_ref = std::move(ref);
    c.enabled = enabled;
    return c;
}

TEST(FramePipelineSection, AbsentTableReadsAsDefaultAndWritesFourKeys) {
    auto s = read("");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, FramePipelineSection{});
    EXPECT_FALSE(s->enabled);
    EXPECT_EQ(s->interval_secs, 30u);
    EXPECT_EQ(s->wall_interval_secs, 10u);
    EXPECT_TRUE(s->cameras.empty());
    // An empty list is written inline as cameras = []; once it has entries, each becomes its own
    // [[frame_pipeline.cameras]] table.
    EXPECT_EQ(test::write_section<FpDoc>(*s),
              "[frame_pipeline]\n"
              "enabled = false\n"
              "interval_secs = 30\n"
              "wall_interval_secs = 10\n"
              "cameras = []\n");
}

// The table is present but partial, which shows that defaults apply per key and not only when the
// whole table is missing.
TEST(FramePipelineSection, EachMissingKeyTakesItsOwnDefault) {
    auto s = read("[frame_pipeline]\nenabled = true\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->interval_secs, 30u);
    EXPECT_EQ(s->wall_interval_secs, 10u);
}

TEST(FramePipelineSection, CamerasInEveryAcceptedForm) {
    const FrameCameraEntry want = camera("pack", "c-1", FrameSourceKind::UsbSnapshot);
    // The positional forms may stop after source_kind, the last required field. The final text has
    // six items for five fields, and the extra one is ignored.
    const char* forms[] = {
        "[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c-1\"\nsource_kind = "
        "\"usb_snapshot\"\n",
        "[frame_pipeline]\ncameras = [{ origin = \"pack\", camera_id = \"c-1\", source_kind = "
        "\"usb_snapshot\" }]\n",
        "[frame_pipeline]\ncameras = [[\"pack\", \"c-1\", \"usb_snapshot\"]]\n",
        "frame_pipeline = { cameras = [[\"pack\", \"c-1\", \"usb_snapshot\", \"\", true, "
        "\"extra\"]] }\n",
    };
    for (const char* text : forms) {
        auto s = read(text);
        ASSERT_TRUE(s) << text << s.error();
        // The size is asserted first because indexing an empty list below would be undefined.
        ASSERT_EQ(s->cameras.size(), 1u) << text;
        EXPECT_EQ(s->cameras[0], want) << text;
    }
}

// origin, camera_id and source_kind are required; the other fields have defaults. So the two-item
// array is refused for its length, while three items pass in the test above. Variant names are
// case-sensitive, and a single table in place of the camera list is an error.
TEST(FramePipelineSection, ReadingRules) {
    struct Case {
        const char* toml;
        const char* message;
    } cases[] = {
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c\"\nsource_kind = "
         "\"rtsp\"\n",
         "unknown variant `rtsp`, expected one of `usb_snapshot`, `direct_rtsp`, `nvr_channel`"},
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c\"\nsource_kind = "
         "\"USB_SNAPSHOT\"\n",
         "unknown variant `USB_SNAPSHOT`, expected one of `usb_snapshot`, `direct_rtsp`, "
         "`nvr_channel`"},
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c\"\nsource_kind = 1\n",
         "invalid type: integer `1`, expected enum FrameSourceKind"},
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\nsource_kind = \"usb_snapshot\"\n",
         "missing field `camera_id`"},
        {"[[frame_pipeline.cameras]]\ncamera_id = \"c\"\nsource_kind = \"usb_snapshot\"\n",
         "missing field `origin`"},
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c\"\n",
         "missing field `source_kind`"},
        {"[frame_pipeline]\ncameras = [[\"pack\", \"c\"]]\n",
         "invalid length 2, expected struct FrameCameraEntry with 5 elements"},
        {"[frame_pipeline]\ninterval_secs = \"30\"\n", "invalid type: string \"30\", expected u64"},
        {"[frame_pipeline]\nwall_interval_secs = -1\n", "invalid type: integer `-1`, expected u64"},
        {"[frame_pipeline]\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"[frame_pipeline.cameras]\norigin = \"pack\"\n", "invalid type: map, expected a sequence"},
        {"[[frame_pipeline.cameras]]\norigin = \"pack\"\ncamera_id = \"c\"\nsource_kind = "
         "\"nvr_channel\"\n"
         "enabled = \"no\"\n",
         "invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto s = read(c.toml);
        ASSERT_FALSE(s) << c.toml;
        // The message is compared in full, so a change of wording in the reader has to be repeated
        // in this table.
        EXPECT_EQ(error_message(s.error()), c.message) << c.toml;
    }
    // A repeated key is refused rather than the last value winning. Only the failure is checked,
    // not its wording.
    EXPECT_FALSE(read("[frame_pipeline]\ninterval_secs = 5\ninterval_secs = 6\n"))
        << "duplicate key";
}

// nvr_host lives in memory only: the key is ignored when read, and a value set in code is not
// written.
TEST(FramePipelineSection, RecorderHostIsNeverReadNorWritten) {
    auto s = read(
        "[[frame_pipeline.cameras]]\norigin = \"vision\"\ncamera_id = \"c-17\"\n"
        "source_kind = \"nvr_channel\"\nnvr_host = \"10.0.0.9\"\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->cameras.at(0).nvr_host, std::nullopt);

    FramePipelineSection with_host;
    with_host.cameras.push_back(
        camera("vision", "c-17", FrameSourceKind::NvrChannel, "rtsp://10.0.0.9/ch1"));
    with_host.cameras[0].nvr_host = "10.0.0.9";
    // Copying keeps the host, so the loss belongs to the file form and not to the struct.
    FramePipelineSection copy = with_host;
    EXPECT_EQ(copy.cameras[0].nvr_host, "10.0.0.9");
    // The search is for the key name, because the address itself is rightly present in source_ref.
    EXPECT_EQ(test::write_section<FpDoc>(with_host).find("nvr_host"), std::string::npos);
}

TEST(FramePipelineSection, FullSectionRoundTripsExactly) {
    FramePipelineSection s;
    s.enabled = true;
    // Zero is accepted as it stands; reading applies no minimum.
    s.interval_secs = 0;
    // This is 2^63 - 1, the largest value a signed 64-bit TOML integer holds, although the field
    // is unsigned.
    s.wall_interval_secs = 9223372036854775807ull;
    // The entries cover the three source kinds and one disabled camera. The origins alternate, so
    // a writer that sorted or grouped them would fail.
    s.cameras = {camera("vision", "c-17", FrameSourceKind::DirectRtsp, "rtsp://10.0.0.8/sub"),
                 camera("pack", "p-2", FrameSourceKind::UsbSnapshot, "", false),
                 camera("vision", "c-18", FrameSourceKind::NvrChannel, "rtsp://10.0.0.9/ch2")};
    const std::string expected =
        "[frame_pipeline]\n"
        "enabled = true\n"
        "interval_secs = 0\n"
        "wall_interval_secs = 9223372036854775807\n"
        "\n"
        "[[frame_pipeline.cameras]]\n"
        "origin = \"vision\"\n"
        "camera_id = \"c-17\"\n"
        "source_kind = \"direct_rtsp\"\n"
        "source_ref = \"rtsp://10.0.0.8/sub\"\n"
        "enabled = true\n"
        "\n"
        "[[frame_pipeline.cameras]]\n"
        "origin = \"pack\"\n"
        "camera_id = \"p-2\"\n"
        "source_kind = \"usb_snapshot\"\n"
        "source_ref = \"\"\n"
        "enabled = false\n"
        "\n"
        "[[frame_pipeline.cameras]]\n"
        "origin = \"vision\"\n"
        "camera_id = \"c-18\"\n"
        "source_kind = \"nvr_channel\"\n"
        "source_ref = \"rtsp://10.0.0.9/ch2\"\n"
        "enabled = true\n";
    std::string text = test::write_section<FpDoc>(s);
    EXPECT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    // Writing the value read back must give the same bytes, so repeated saves do not alter the
    // text.
    EXPECT_EQ(test::write_section<FpDoc>(*back), text);
}

// A new kind changes this list and also the two unknown variant messages in ReadingRules.
TEST(FrameSourceKind, TextsOfEveryValue) {
    test::expect_enum_texts_hold<FrameSourceKind>(
        "expected one of `usb_snapshot`, `direct_rtsp`, `nvr_channel`");
}

}  // namespace
}  // namespace plenwarth
