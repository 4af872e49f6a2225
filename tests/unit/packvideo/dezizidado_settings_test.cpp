/*
 * Checks the functions that turn a stored section into cameras, folder names, recorder settings
 * and source arguments. A section without listed cameras yields at most one entry from its legacy
 * fields, and the import writes that same entry into the list. The overlay goes the other way: it
 * lays one camera over a section, giving the single-camera form that the fingerprint and the
 * source context read. The remaining tests cover the record gate for a cloud row and the lookup of
 * a local key for a found device. Each test builds its own values, so their order does not matter.
 */
#include "packvideo/dezizidado_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/paths.hpp"

namespace plenwarth {
namespace {

using Entries = std::vector<LocalCameraEntry>;

// Width, height, rate and both flags differ from the section's defaults, which the fingerprint
// test shows as 1280x720@30, auto off and live on. A conversion that used default values in place
// of the stored ones would therefore fail the comparison.
DeziZidadoSection legacy(std::optional<std::string> camera_id, std::string device) {
    DeziZidadoSection s;
    s.camera_id = std::move(camera_id);
    s.device = std::move(device);
    s.source_type = "rtsp";
    s.width = 640;
    s.height = 360;
    s.fps = 15;
    s.capture_auto = true;
    s.live_enabled = false;
    return s;
}

// What a legacy entry copies from the section, beside its key and id.
LocalCameraEntry legacy_entry(std::string key, std::optional<std::string> id, std::string device) {
    // These literals repeat those in legacy() and must change together with them. Designated
    // initializers have to follow the member order of the struct, so a reordered member breaks the
    // build here.
    return LocalCameraEntry{.local_key = std::move(key),
                            .camera_id = std::move(id),
                            .source_type = "rtsp",
                            .device_ref = std::move(device),
                            .width = 640,
                            .height = 360,
                            .fps = 15,
                            .capture_auto = true,
                            .live_enabled = false};
}

// A non-empty camera list wins outright. Otherwise a camera id that is not blank gives the key
// "cloud:" plus the trimmed id, a device that is not blank gives "legacy-unbound", and with
// neither the result is empty.
TEST(EffectiveCameras, ConfiguredCamerasWinElseTheLegacyFieldsMakeOne) {
    DeziZidadoSection listed = legacy(" abc ", "0");
    // The legacy fields stay filled beside the list, so mixing them in as a third entry would
    // show.
    listed.cameras = {LocalCameraEntry{.local_key = "map:1"}, LocalCameraEntry{.local_key = "b"}};
    struct Case {
        const char* why;
        DeziZidadoSection section;
        Entries expected;
    };
    // The device is tested for blankness but passed on as stored: with the id "id-1" the device "
    // " ends up in the entry unchanged, while without an id the device " \t" gives no entry at
    // all.
    const Case cases[] = {
        {"listed cameras are returned in order, legacy fields ignored", listed, listed.cameras},
        {"a camera id is trimmed into the key and the id",
         legacy(" abc ", "0"),
         {legacy_entry("cloud:abc", "abc", "0")}},
        {"a camera id without device still binds, the device as stored",
         legacy("id-1", " "),
         {legacy_entry("cloud:id-1", "id-1", " ")}},
        {"a blank camera id counts as none",
         legacy("  ", "0"),
         {legacy_entry("legacy-unbound", std::nullopt, "0")}},
        {"no camera id and a device",
         legacy(std::nullopt, "/dev/video0"),
         {legacy_entry("legacy-unbound", std::nullopt, "/dev/video0")}},
        {"no camera id and a blank device", legacy(std::nullopt, " \t"), {}},
        {"the default section", DeziZidadoSection{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_cameras(c.section), c.expected) << c.why;
}

// The return value says whether an entry was added. It is false both when the list already has
// cameras and when the legacy fields give nothing to add.
TEST(ImportLegacyEntry, FillsOnlyAnEmptyListAndKeepsTheLegacyFields) {
    auto s = legacy(" abc ", "0");
    const auto before = s;
    EXPECT_TRUE(import_legacy_entry(s));
    EXPECT_EQ(s.cameras, (Entries{legacy_entry("cloud:abc", "abc", "0")}));
    // Putting the old list back lets one comparison cover all other fields. The section must still
    // hold " abc " with its spaces, although the new entry carries the trimmed "abc".
    s.cameras = before.cameras;
    EXPECT_EQ(s, before) << "only cameras changed";

    // The legacy id "x" could make an entry, so the false result comes from the list being filled
    // already.
    auto listed = legacy("x", "0");
    listed.cameras = {LocalCameraEntry{.local_key = "k"}};
    const auto listed_before = listed;
    EXPECT_FALSE(import_legacy_entry(listed));
    EXPECT_EQ(listed, listed_before);

    // With no id and no device there is nothing to import, and the section must stay equal to a
    // default one.
    DeziZidadoSection empty;
    EXPECT_FALSE(import_legacy_entry(empty));
    EXPECT_EQ(empty, DeziZidadoSection{});
}

// ASCII letters, digits, '-' and '_' pass through, and any other character becomes one '_'. Since
// '/' and '.' are replaced too, the result is a single folder name: "../.." turns into five
// underscores and cannot climb out of its parent.
TEST(SegmentSubdir, CameraIdElseLocalKeyWithOneUnderscorePerOtherCharacter) {
    struct Case {
        std::string key;
        std::optional<std::string> id;
        std::string expected;
    };
    // Replacement counts characters, not bytes. In the "map:0f0e-" case the colon, a three-byte
    // character and a four-byte one give one underscore each. Trimming only decides whether an id
    // counts as blank, so " abc " keeps its two spaces as underscores.
    const Case cases[] = {
        {"cloud:abc", "abc", "abc"},
        {"cloud:abc", " abc ", "_abc_"},  // the id is used untrimmed
        {"legacy-unbound", std::nullopt, "legacy-unbound"},
        {"cloud:cam.1/a", std::nullopt, "cloud_cam_1_a"},
        {"k", "  ", "k"},  // a blank id counts as none
        {"k", "", "k"},
        {"k", "\xE6\x91\x84", "_"},  // one multi-byte character, one '_'
        {"k", "a_b-C9", "a_b-C9"},
        {"map:0f0e-\xE2\x82\xAC\xF0\x9F\x8E\xA5", std::nullopt, "map_0f0e-__"},
        {"../..", std::nullopt, "_____"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_subdir(LocalCameraEntry{.local_key = c.key, .camera_id = c.id}),
                  c.expected)
            << c.key << " / " << c.id.value_or("<none>");
    }
}

// The camera supplies its id, source, device, capture settings and live flag, and the section
// supplies everything else. The camera list comes out empty, so the result describes one camera
// only.
TEST(OverlaidSection, CarriesTheCameraAndKeepsTheSectionsOwnSettings) {
    DeziZidadoSection s;
    s.enabled = true;
    s.camera_id = "section-cam";
    s.live_bitrate_kbps = 800;
    s.segments_dir = "/data/pv";
    s.disk_cap_gb = 7;
    s.ring_hours = -1;
    s.segment_seconds = 30;
    s.inference_mode = "edge";
    s.inference_endpoint = "http://127.0.0.1:9";
    s.cameras = {LocalCameraEntry{.local_key = "a"}, LocalCameraEntry{.local_key = "b"}};
    // Every value here differs from what the section holds or would be visible if lost. The local
    // key has no field in a section to go to.
    const LocalCameraEntry cam{.local_key = "not-carried",
                               .camera_id = std::nullopt,
                               .source_type = "lavfi",
                               .device_ref = "dev",
                               .width = 320,
                               .height = 240,
                               .fps = 5,
                               .capture_auto = true,
                               .live_enabled = false};

    // Starting from a copy of the section means that the settings not overwritten below, such as
    // the bitrate, folder, disk cap and inference fields, must come through unchanged for the
    // whole comparison to hold.
    auto expected = s;
    expected.camera_id = std::nullopt;  // the entry has none, whatever the section held
    expected.source_type = "lavfi";
    expected.device = "dev";
    expected.width = 320;
    expected.height = 240;
    expected.fps = 5;
    expected.capture_auto = true;
    expected.live_enabled = false;
    expected.cameras.clear();
    EXPECT_EQ(overlaid_section(cam, s), expected);

    // The counterpart to the missing id above: an id on the camera replaces "section-cam".
    auto bound = cam;
    bound.camera_id = "cam-7";
    EXPECT_EQ(overlaid_section(bound, s).camera_id, "cam-7");
}

// The fingerprint is plain text, so two sections can be compared for a change that matters to the
// recorder. A new recorder setting needs a part in this text and a row in the table below.
TEST(RecorderFingerprint, NamesEverySettingTheRecorderDependsOn) {
    DeziZidadoSection s;
    s.source_type = "uvc";
    s.device = "0";
    s.segments_dir = " /data/pv/cam1 ";
    s.enabled = true;
    // The parts are source type, device, root, size and rate, segment seconds, enabled, auto
    // capture, then live with its bitrate. The root loses its outer spaces. The values not set
    // above are the section's defaults.
    EXPECT_EQ(recorder_fingerprint(s),
              "uvc|0|/data/pv/cam1|1280x720@30|60|true|auto:false|live:true@1500");

    // Settings outside the recorder leave it alone; each one inside changes it.
    auto same = s;
    same.camera_id = "x";
    same.cameras = {LocalCameraEntry{.local_key = "k"}};
    same.disk_cap_gb = 1;
    same.ring_hours = 1;
    same.inference_mode = "edge";
    same.inference_endpoint = "http://127.0.0.1:1";
    EXPECT_EQ(recorder_fingerprint(same), recorder_fingerprint(s));

    // Lambdas without captures convert to plain function pointers, which lets them share one
    // vector. The trailing space in "uvc " and "0 " counts as a change because, unlike the root,
    // these two are not trimmed.
    const std::vector<std::pair<const char*, void (*)(DeziZidadoSection&)>> changes = {
        {"source type", [](DeziZidadoSection& x) { x.source_type = "uvc "; }},
        {"device", [](DeziZidadoSection& x) { x.device = "0 "; }},
        {"root", [](DeziZidadoSection& x) { x.segments_dir = "/data/pv/cam10"; }},
        {"width", [](DeziZidadoSection& x) { x.width = 1281; }},
        {"height", [](DeziZidadoSection& x) { x.height = 721; }},
        {"fps", [](DeziZidadoSection& x) { x.fps = 31; }},
        {"segment length", [](DeziZidadoSection& x) { x.segment_seconds = 61; }},
        {"enabled", [](DeziZidadoSection& x) { x.enabled = false; }},
        {"capture auto", [](DeziZidadoSection& x) { x.capture_auto = true; }},
        {"live", [](DeziZidadoSection& x) { x.live_enabled = false; }},
        {"live bitrate", [](DeziZidadoSection& x) { x.live_bitrate_kbps = 1501; }},
    };
    for (const auto& [what, change] : changes) {
        // A fresh copy for each row keeps an earlier change from hiding that a later one has no
        // effect.
        auto t = s;
        change(t);
        EXPECT_NE(recorder_fingerprint(t), recorder_fingerprint(s)) << what;
    }

    // A blank root is the data directory's folder; bytes that are not UTF-8 are replaced.
    DeziZidadoSection blank_root;
    blank_root.segments_dir = "  ";
    // The bars on both sides make the match cover the whole root field, not a piece of a longer
    // path.
    EXPECT_NE(
        recorder_fingerprint(blank_root).find("|" + (config_dir() / "dezizidado").string() + "|"),
        std::string::npos);
    DeziZidadoSection odd_root;
    // The byte FF cannot occur in UTF-8. It becomes the replacement character U+FFFD, whose three
    // bytes are EF BF BD.
    odd_root.segments_dir = "/data/\xFF";
    EXPECT_NE(recorder_fingerprint(odd_root).find("|/data/\xEF\xBF\xBD|"), std::string::npos);
}

TEST(SourceCtx, TakesTheDeviceAsStoredTheCaptureSettingsAndTheGivenLogin) {
    DeziZidadoSection section;
    section.device = " ";
    section.width = 640;
    section.height = 480;
    section.fps = 15;
    section.capture_auto = true;
    // The login and the fallback device are arguments because the context does not take them from
    // the section. The blank device is kept here beside the fallback "3", and the choice between
    // them comes later.
    const auto ctx = source_ctx(section, RtspCredentials{"u", "p"}, std::string("3"));
    EXPECT_EQ(ctx, (SourceInputCtx{.device = " ",
                                   .credentials = RtspCredentials{"u", "p"},
                                   .fallback_device = "3",
                                   .width = 640,
                                   .height = 480,
                                   .fps = 15,
                                   .capture_auto = true}));
    // The blank device falls back to the listed default when the source opens it.
    section.capture_auto = false;
    // With auto capture off, the arguments name the rate 15 and the size 640x480. The fallback "3"
    // is a bare number and becomes /dev/video3.
    auto args = source_by_type("uvc")->ffmpeg_input_args(source_ctx(section, {}, std::string("3")));
    EXPECT_EQ(args, (std::vector<std::string>{"-f", "v4l2", "-framerate", "15", "-video_size",
                                              "640x480", "-i", "/dev/video3"}));
}

// The gate values are 0 for record, 1 for waiting on a station and 2 for off. The enabled flag is
// looked at before the station, so a disabled row gives 2 even when it has one.
TEST(CameraGate, EnabledAndBoundRecordsEnabledUnboundWaitsElseOff) {
    auto row = [](bool enabled, std::optional<std::string> station) {
        return CloudCameraRow{.id = "c", .enabled = enabled, .station_id = std::move(station)};
    };
    struct Case {
        const char* why;
        std::optional<CloudCameraRow> row;
        std::uint8_t gate;
        std::string_view reason;
    };
    const Case cases[] = {
        {"no row", std::nullopt, 2, "cloud_disabled"},
        {"disabled with a station", row(false, "st-1"), 2, "cloud_disabled"},
        {"disabled without a station", row(false, std::nullopt), 2, "cloud_disabled"},
        {"enabled without a station", row(true, std::nullopt), 1, "station_not_bound"},
        {"enabled with a blank station", row(true, " \t"), 1, "station_not_bound"},
        {"enabled with an empty station", row(true, ""), 1, "station_not_bound"},
        {"enabled and bound", row(true, "st-1"), 0, "record"},
    };
    // The number and its reason text are checked side by side, which also pins the mapping between
    // them.
    for (const auto& c : cases) {
        EXPECT_EQ(camera_gate(c.row), c.gate) << c.why;
        EXPECT_EQ(camera_gate_reason(camera_gate(c.row)), c.reason) << c.why;
    }
}

// A non-empty stable id is the key itself and needs no entry. Otherwise descriptor and label must
// both be equal, and the port path then rules out or prefers entries.
TEST(ResolveLocalKey, StableIdFirstThenDescriptorLabelAndPortPath) {
    // Descriptor and label are the same in every entry, so the cases differ only in port path and
    // key.
    auto entry = [](std::string port, std::string key) {
        return CameraIdentityEntry{.descriptor = "0",
                                   .port_path = std::move(port),
                                   .label = "Desk Cam",
                                   .local_key = std::move(key)};
    };
    auto device = [](std::optional<std::string> port, std::optional<std::string> stable = {}) {
        auto d = discovered("0", "Desk Cam");
        d.port_path = std::move(port);
        d.stable_id = std::move(stable);
        return d;
    };
    using Map = std::vector<CameraIdentityEntry>;
    struct Case {
        const char* why;
        Map map;
        DiscoveredDevice dev;
        std::optional<std::string> key;
    };
    // An empty port path on an entry fits any device, but an exact one is better. For a device on
    // "1-2", the entry without a path comes first in the map and would match, yet "map:b" wins.
    // Two different non-empty paths, "1-2" and "1-3", never match.
    const Case cases[] = {
        {"a stable id wins over a matching entry",
         {entry("", "map:a")},
         device(std::nullopt, "linux-v4l2:S1"),
         "linux-v4l2:S1"},
        {"an empty stable id counts as none",
         {entry("", "map:a")},
         device(std::nullopt, ""),
         "map:a"},
        {"nothing matches", {entry("", "map:a")}, discovered("1", "Desk Cam"), std::nullopt},
        {"the label must match byte for byte",
         {entry("", "map:a")},
         discovered("0", "desk cam"),
         std::nullopt},
        {"a differing port path never matches",
         {entry("1-2", "map:a")},
         device("1-3"),
         std::nullopt},
        {"the entry's port path is not compared without one on the device",
         {entry("1-2", "map:a")},
         device(std::nullopt),
         "map:a"},
        {"the exact port path wins among several",
         {entry("", "map:a"), entry("1-2", "map:b")},
         device("1-2"),
         "map:b"},
        {"without a device port path the first wins",
         {entry("", "map:a"), entry("1-2", "map:b")},
         device(std::nullopt),
         "map:a"},
        {"of two without port path the first wins",
         {entry("", "map:a"), entry("", "map:b")},
         device("1-2"),
         "map:a"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_local_key(c.map, c.dev), c.key) << c.why;
}

}  // namespace
}  // namespace plenwarth
