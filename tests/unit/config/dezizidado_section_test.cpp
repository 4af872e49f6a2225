/*
 * Checks how the [dezizidado] table and the camera_identity_map list travel between TOML text and
 * structs, and how segments_dir becomes a folder path. PvDoc and IdentityDoc tie a C++ type to its
 * top-level key. The tests send TOML through test::read_section and compare the struct, then send
 * structs through test::write_section and compare the exact text. Refusals are compared by
 * message, after error_message has cut the message out of the longer error text. The tests share
 * no mutable state, and the unnamed namespace keeps helpers such as read and full_section local to
 * this translation unit.
 */
#include "config/dezizidado_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/core/sandbox.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using test::Doc;
using test::error_message;
using ::testing::HasSubstr;

using PvDoc = Doc<DeziZidadoSection, "dezizidado">;
using IdentityDoc = Doc<std::vector<CameraIdentityEntry>, "camera_identity_map">;

// Takes a whole document, not the body of the table, so each case has to supply the [dezizidado]
// header or an equivalent key itself. A failed read comes back as a Result that tests false and
// carries the error text, so callers check it with ASSERT before they dereference it.
Result<DeziZidadoSection> read(std::string_view toml) { return test::read_section<PvDoc>(toml); }

// The section's own defaults are pinned by the default config.toml (golden
// test); a camera entry's are not written there.
TEST(LocalCameraEntry, DefaultHoldsTheDocumentedValues) {
    // These values come from a freshly built struct, with no reader involved. They are also what a
    // file gets when it leaves the keys out: the first camera in full_section sets no size or rate
    // and is written with width 1280, height 720 and fps 30.
    LocalCameraEntry cam;
    EXPECT_EQ(cam.source_type, "uvc");
    EXPECT_EQ(cam.width, 1280u);
    EXPECT_EQ(cam.height, 720u);
    EXPECT_EQ(cam.fps, 30u);
    EXPECT_FALSE(cam.capture_auto);
    EXPECT_TRUE(cam.live_enabled);
}

// camera_id and cameras have no line in the expected text, because an unset optional and an empty
// list write no key, while an empty string such as device is written as "". Key order is part of
// the comparison, so adding or moving a written field changes this text.
TEST(DeziZidadoSection, AbsentOrEmptyTableReadsAsDefaultAndWritesFifteenKeys) {
    for (const char* text : {"", "[dezizidado]\n", "dezizidado = {}\n"}) {
        auto s = read(text);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(*s, DeziZidadoSection{}) << text;
    }
    EXPECT_EQ(test::write_section<PvDoc>(DeziZidadoSection{}),
              "[dezizidado]\n"
              "enabled = false\n"
              "source_type = \"uvc\"\n"
              "device = \"\"\n"
              "width = 1280\n"
              "height = 720\n"
              "fps = 30\n"
              "capture_auto = false\n"
              "live_enabled = true\n"
              "live_bitrate_kbps = 1500\n"
              "segments_dir = \"\"\n"
              "disk_cap_gb = 100\n"
              "ring_hours = 72\n"
              "segment_seconds = 60\n"
              "inference_mode = \"local\"\n"
              "inference_endpoint = \"\"\n");
}

// The name becomes the last part of the generated test name, so it must be unique within the suite
// and made of letters, digits or underscores, as GoogleTest demands.
struct BadCase {
    const char* name;
    const char* toml;
    const char* message;
};

class DeziZidadoRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(DeziZidadoRefused, FailsWithTheReaderMessage) {
    auto s = read(GetParam().toml);
    ASSERT_FALSE(s);
    // The whole message must match, not a part of it. On a mismatch the full error is printed,
    // since error_message has already dropped the position and the quoted source line from the
    // compared text.
    EXPECT_EQ(error_message(s.error()), GetParam().message) << s.error();
}

// 4294967296 is 2 to the power 32, one past the largest u32, and -1 fails for the unsigned
// disk_cap_gb although ring_hours accepts it. 60.0 is not turned into 60. A camera may also be
// written as a positional array, so an empty one fails by its length and not by its type;
// local_key has no default and must be given in either form.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, DeziZidadoRefused,
    ::testing::Values(
        BadCase{"TextForNumber", "[dezizidado]\nwidth = \"1280\"\n",
                "invalid type: string \"1280\", expected u32"},
        BadCase{"WidthAbove32Bits", "[dezizidado]\nwidth = 4294967296\n",
                "invalid type: integer `4294967296`, expected u32"},
        BadCase{"NegativeDiskCap", "[dezizidado]\ndisk_cap_gb = -1\n",
                "invalid type: integer `-1`, expected u64"},
        BadCase{"FloatForInteger", "[dezizidado]\nsegment_seconds = 60.0\n",
                "invalid type: floating point `60.0`, expected u32"},
        BadCase{"TextForFlag", "[dezizidado]\nenabled = \"true\"\n",
                "invalid type: string \"true\", expected a boolean"},
        BadCase{"NumberForText", "[dezizidado]\ncamera_id = 7\n",
                "invalid type: integer `7`, expected a string"},
        BadCase{"TableWhereListBelongs", "[dezizidado.cameras]\nlocal_key = \"a\"\n",
                "invalid type: map, expected a sequence"},
        BadCase{"SectionAsText", "dezizidado = \"on\"\n",
                "invalid type: string \"on\", expected struct DeziZidadoSection"},
        BadCase{"CameraWithoutLocalKey", "[[dezizidado.cameras]]\ndevice_ref = \"0\"\n",
                "missing field `local_key`"},
        BadCase{"CameraWithBadNumber", "[[dezizidado.cameras]]\nlocal_key = \"a\"\nfps = -30\n",
                "invalid type: integer `-30`, expected u32"},
        BadCase{"EmptyPositionalCamera", "[dezizidado]\ncameras = [[]]\n",
                "invalid length 0, expected struct LocalCameraEntry with 9 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeziZidadoSection, DuplicateKeyFailsTheFile) {
    // TOML treats a repeated key as an invalid document, so the read fails outright instead of
    // letting 30 or 25 win. The wording of that error is not pinned here.
    EXPECT_FALSE(read("[dezizidado]\nfps = 30\nfps = 25\n"));
}

// Reading checks the kind and numeric range of a value, not its meaning, so an unknown source_type
// or a negative ring_hours arrives unchanged and code using the section has to cope with it.
// 4294967295 is the top of u32, the neighbour of the refused 4294967296.
TEST(DeziZidadoSection, AcceptsEveryValueInRangeWithoutJudgingIt) {
    auto s = read(
        "[dezizidado]\nring_hours = -1\nsource_type = \"betamax\"\ninference_mode = \"EDGE\"\n"
        "width = 4294967295\ndisk_cap_gb = 0\ncamera_id = \"\"\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->ring_hours, -1);
    EXPECT_EQ(s->source_type, "betamax");
    EXPECT_EQ(s->inference_mode, "EDGE");
    EXPECT_EQ(s->width, 4294967295u);
    EXPECT_EQ(s->disk_cap_gb, 0u);
    EXPECT_EQ(s->camera_id, std::optional<std::string>(""));  // present though empty
}

// Keys match by exact spelling and case. An unknown key is passed over whatever its value, even a
// nested table, and since the struct has no place for it, loading and saving a file loses it.
TEST(DeziZidadoSection, UnknownAndMiscasedKeysAreSkippedAndGoneAfterSave) {
    auto s =
        read("[dezizidado]\nsegment_second = 30\nEnabled = true\nextra = { a = [1, \"x\"] }\n");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, DeziZidadoSection{});
    std::string text = test::write_section<PvDoc>(*s);
    // The trailing space is needed: the written text contains segment_seconds, which begins with
    // segment_second, so a search without the space would find a match and fail the test.
    EXPECT_THAT(text, Not(HasSubstr("segment_second ")));
    EXPECT_THAT(text, Not(HasSubstr("Enabled")));
    EXPECT_THAT(text, Not(HasSubstr("extra")));
}

TEST(DeziZidadoSection, CamerasInEveryAcceptedForm) {
    LocalCameraEntry expected;
    expected.local_key = "cam-1";
    expected.device_ref = "0";
    const char* forms[] = {
        "[[dezizidado.cameras]]\nlocal_key = \"cam-1\"\ndevice_ref = \"0\"\n",
        "[dezizidado]\ncameras = [{ local_key = \"cam-1\", device_ref = \"0\" }]\n",
        "dezizidado = { cameras = [{ device_ref = \"0\", local_key = \"cam-1\" }] }\n",
        "[dezizidado]\ncameras = [[\"cam-1\"]]\n",  // positional; defaults fill the rest
    };
    for (const char* text : forms) {
        auto s = read(text);
        ASSERT_TRUE(s) << text << s.error();
        ASSERT_EQ(s->cameras.size(), 1u) << text;
        LocalCameraEntry want = expected;
        // The positional form gives just the first element, local_key, so device_ref stays at its
        // empty default instead of "0". The three keyed forms compare against the unchanged
        // expected entry.
        if (std::string_view(text).find("[[\"cam-1\"]]") != std::string_view::npos)
            want.device_ref = "";
        EXPECT_EQ(s->cameras[0], want) << text;
    }
}

// Gives each plain key a value other than its default, so a field lost in writing or reading shows
// up as a difference. The first camera keeps the default size, rate and flags, and the second has
// no camera_id; together they cover defaults that are written out and an unset optional that is
// left out.
DeziZidadoSection full_section() {
    DeziZidadoSection s;
    s.enabled = true;
    s.source_type = "rtsp";
    s.device = "rtsp://10.0.0.5/stream1";
    s.camera_id = "cam-legacy";
    s.width = 1920;
    s.height = 1080;
    s.fps = 25;
    s.capture_auto = true;
    s.live_enabled = false;
    s.live_bitrate_kbps = 2500;
    s.segments_dir = "/data/pv \"main\"";
    s.disk_cap_gb = 9223372036854775807ull;  // the largest a TOML integer holds
    s.ring_hours = -24;
    s.segment_seconds = 120;
    s.inference_mode = "edge";
    s.inference_endpoint = "http://127.0.0.1:9000";
    LocalCameraEntry a;
    a.local_key = "cloud:cam-1";
    a.camera_id = "cam-1";
    a.source_type = "uvc";
    a.device_ref = "0";
    LocalCameraEntry b;
    b.local_key = "map:6f1c2a7e-0000-4000-8000-000000000001";
    b.source_type = "lavfi";
    b.device_ref = "testsrc2";
    b.width = 640;
    b.height = 360;
    b.fps = 15;
    b.capture_auto = true;
    b.live_enabled = false;
    s.cameras = {a, b};
    return s;
}

TEST(DeziZidadoSection, FullSectionRoundTripsExactly) {
    // The cameras come after the plain keys because in TOML a key below a [[dezizidado.cameras]]
    // header belongs to that camera. The quotes inside segments_dir must come out escaped, or the
    // line would no longer parse.
    const std::string expected =
        "[dezizidado]\n"
        "enabled = true\n"
        "source_type = \"rtsp\"\n"
        "device = \"rtsp://10.0.0.5/stream1\"\n"
        "camera_id = \"cam-legacy\"\n"
        "width = 1920\n"
        "height = 1080\n"
        "fps = 25\n"
        "capture_auto = true\n"
        "live_enabled = false\n"
        "live_bitrate_kbps = 2500\n"
        "segments_dir = \"/data/pv \\\"main\\\"\"\n"
        "disk_cap_gb = 9223372036854775807\n"
        "ring_hours = -24\n"
        "segment_seconds = 120\n"
        "inference_mode = \"edge\"\n"
        "inference_endpoint = \"http://127.0.0.1:9000\"\n"
        "\n"
        "[[dezizidado.cameras]]\n"
        "local_key = \"cloud:cam-1\"\n"
        "camera_id = \"cam-1\"\n"
        "source_type = \"uvc\"\n"
        "device_ref = \"0\"\n"
        "width = 1280\n"
        "height = 720\n"
        "fps = 30\n"
        "capture_auto = false\n"
        "live_enabled = true\n"
        "\n"
        "[[dezizidado.cameras]]\n"
        "local_key = \"map:6f1c2a7e-0000-4000-8000-000000000001\"\n"
        "source_type = \"lavfi\"\n"
        "device_ref = \"testsrc2\"\n"
        "width = 640\n"
        "height = 360\n"
        "fps = 15\n"
        "capture_auto = true\n"
        "live_enabled = false\n";
    const DeziZidadoSection full = full_section();
    std::string text = test::write_section<PvDoc>(full);
    EXPECT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
    // Writing the section that was just read must give the same text again, so repeated loading
    // and saving does not alter the file.
    EXPECT_EQ(test::write_section<PvDoc>(*back), text);
}

TEST(CameraIdentityEntry, RequiredKeysAndDefaults) {
    auto ok = test::read_section<IdentityDoc>(
        "[[camera_identity_map]]\ndescriptor = \"0x1400000\"\nlabel = \"USB Cam\"\nlocal_key = "
        "\"map:1\"\n");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].port_path, "");
    EXPECT_EQ((*ok)[0].capability_override, std::nullopt);

    // The keyed cases name the missing field, while the positional one reports a length. Its three
    // elements fill descriptor, port_path and label, and the required local_key would have been
    // the fourth.
    struct Case {
        const char* toml;
        const char* message;
    } cases[] = {
        {"[[camera_identity_map]]\nlabel = \"L\"\nlocal_key = \"k\"\n",
         "missing field `descriptor`"},
        {"[[camera_identity_map]]\ndescriptor = \"d\"\nlocal_key = \"k\"\n",
         "missing field `label`"},
        {"[[camera_identity_map]]\ndescriptor = \"d\"\nlabel = \"L\"\n",
         "missing field `local_key`"},
        {"camera_identity_map = [[\"d\", \"\", \"L\"]]\n",
         "invalid length 3, expected struct CameraIdentityEntry with 5 elements"},
        {"[[camera_identity_map]]\ndescriptor = \"d\"\nlabel = \"L\"\nlocal_key = \"k\"\nport_path "
         "= 3\n",
         "invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = test::read_section<IdentityDoc>(c.toml);
        ASSERT_FALSE(r) << c.toml;
        EXPECT_EQ(error_message(r.error()), c.message) << c.toml;
    }
}

TEST(CameraIdentityEntry, ListRoundTripsExactly) {
    std::vector<CameraIdentityEntry> map(2);
    // The braces follow member order: descriptor, port_path, label, local_key,
    // capability_override. A member inserted in the struct would shift these values. In the second
    // entry the empty port_path is still written as "", while the unset capability_override gets
    // no line.
    map[0] = {"0x1400000", "usb-1.2", "USB Cam", "map:1", std::string("1280x720@30")};
    map[1] = {"0x1500000", "", "FaceTime HD", "map:2", std::nullopt};
    const std::string expected =
        "[[camera_identity_map]]\n"
        "descriptor = \"0x1400000\"\n"
        "port_path = \"usb-1.2\"\n"
        "label = \"USB Cam\"\n"
        "local_key = \"map:1\"\n"
        "capability_override = \"1280x720@30\"\n"
        "\n"
        "[[camera_identity_map]]\n"
        "descriptor = \"0x1500000\"\n"
        "port_path = \"\"\n"
        "label = \"FaceTime HD\"\n"
        "local_key = \"map:2\"\n";
    std::string text = test::write_section<IdentityDoc>(map);
    EXPECT_EQ(text, expected);
    auto back = test::read_section<IdentityDoc>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, map);
    // The inline form reads the same.
    auto inline_form = test::read_section<IdentityDoc>(
        "camera_identity_map = [{ descriptor = \"0x1400000\", port_path = \"usb-1.2\", label = "
        "\"USB Cam\", "
        "local_key = \"map:1\", capability_override = \"1280x720@30\" }, { descriptor = "
        "\"0x1500000\", "
        "label = \"FaceTime HD\", local_key = \"map:2\" }]\n");
    ASSERT_TRUE(inline_form) << inline_form.error();
    // The second inline entry leaves port_path out and still equals map[1], because the default
    // for a missing port_path is the empty string.
    EXPECT_EQ(*inline_form, map);
}

class SegmentsDir : public test::SandboxTest {};

TEST_F(SegmentsDir, TrimmedValueOrDataDirectoryFolder) {
    // Expected when segments_dir is empty or holds nothing but white space. It is built from the
    // fixture's home(), so no real user folder is named in the test. For other values just the
    // outer blanks go: the space inside "/data/pv cam" stays, and a relative path is returned as
    // written, not joined to any base folder.
    const std::string fallback =
        (home() / "Library/Application Support/TrevolanHub/dezizidado").string();
    struct Case {
        const char* segments_dir;
        std::string expected;
    } cases[] = {
        {"", fallback},
        {" \t ", fallback},
        {"\u3000", fallback},  // ideographic space is white space too
        {"  /data/pv  ", "/data/pv"},
        {"/data/pv cam", "/data/pv cam"},
        {"relative/dir", "relative/dir"},
    };
    for (const auto& c : cases) {
        DeziZidadoSection s;
        s.segments_dir = c.segments_dir;
        EXPECT_EQ(s.resolved_segments_dir().string(), c.expected) << "[" << c.segments_dir << "]";
    }
}

}  // namespace
}  // namespace plenwarth
