/*
 * Checks the recording settings from form to storage card: validating a form, copying it into a
 * stored section, estimating disk use, sampling segment files and building JSON for storage and
 * devices. Most tests walk a table of rows, each printing its own reason on failure. The estimate
 * is tested first on plain numbers; the later tests feed it real files through a temporary folder,
 * so a failure there with the number tests passing points at the file scan or the JSON. File ages
 * are set by hand because sampling orders by modification time.
 */
#include "packvideo/dezizidado/pv_commands_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "packvideo/desk.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A form that passes the checks, so a row that spoils one field can fail for that field alone.
// Keep it valid and keep `enabled` true: the apply test relies on that flag differing from the
// stored one.
PvSettingsForm good_form() {
    PvSettingsForm f;
    f.enabled = true;
    f.source_type = "uvc";
    f.device = "0";
    f.ring_hours = 72;
    f.disk_cap_gb = 100;
    f.width = 1280;
    f.height = 720;
    f.fps = 30;
    return f;
}

// Every row changes the good form; `error` empty means accepted.
struct FormCase {
    const char* why;
    // A plain function pointer, so the row lambdas cannot capture anything; whatever a row changes
    // must be written inside its own body.
    void (*change)(PvSettingsForm&);
    std::string error;
};

// The refusal texts are compared whole, so a wording change in the checker must be repeated here.
// This one says width and height must lie between 160 and 7680; the next ones give 1 to 120 frames
// per second, 1 hour to 1 year, and 1 to 1048576 GB.
const std::string kSize = "分辨率要在 160 到 7680 之间";
const std::string kFps = "帧率要在 1 到 120 之间";
const std::string kRing = "保留时长要在 1 小时到 1 年之间";
const std::string kCap = "容量上限要在 1 GB 到 1048576 GB 之间";
const std::string kType = "相机类型不支持：请选择本机摄像头或网络摄像头";
const std::string kRtsp = "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头";
// Says to keep the account and password out of the address and enter them in the credentials
// field, which stores them only in this computer's vault.
const std::string kLogin = "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库";

// The checks run size, rate, retention, cap, type, address, and the first failure gives the text.
// Rows that break two fields pin that order: with fps 0 and ring 0 the answer is the fps text.
// Both ends of a range are accepted, so 8760 hours (365 x 24) passes and 8761 does not. An at sign
// counts as a login only before the first slash after the scheme.
TEST(PvSettingsCheck, RefusesInOrderWithTheFirstFailuresText) {
    const FormCase cases[] = {
        {"good form", [](PvSettingsForm&) {}, ""},
        {"width at both ends", [](PvSettingsForm& f) { f.width = 160, f.height = 7680; }, ""},
        {"width below", [](PvSettingsForm& f) { f.width = 159; }, kSize},
        {"height above", [](PvSettingsForm& f) { f.height = 7681; }, kSize},
        {"fps 0", [](PvSettingsForm& f) { f.fps = 0; }, kFps},
        {"fps 121", [](PvSettingsForm& f) { f.fps = 121; }, kFps},
        {"fps at both ends", [](PvSettingsForm& f) { f.fps = 120; }, ""},
        {"size is checked before fps", [](PvSettingsForm& f) { f.width = 0, f.fps = 0; }, kSize},
        {"automatic capture skips size and rate",
         [](PvSettingsForm& f) { f.capture_auto = true, f.width = 0, f.height = 0, f.fps = 999; },
         ""},
        {"ring 0", [](PvSettingsForm& f) { f.ring_hours = 0; }, kRing},
        {"ring negative", [](PvSettingsForm& f) { f.ring_hours = -5; }, kRing},
        {"ring one year", [](PvSettingsForm& f) { f.ring_hours = 8760; }, ""},
        {"ring past a year", [](PvSettingsForm& f) { f.ring_hours = 8761; }, kRing},
        {"fps is checked before ring", [](PvSettingsForm& f) { f.fps = 0, f.ring_hours = 0; },
         kFps},
        {"cap 0", [](PvSettingsForm& f) { f.disk_cap_gb = 0; }, kCap},
        {"cap at the top", [](PvSettingsForm& f) { f.disk_cap_gb = 1048576; }, ""},
        {"cap past the top", [](PvSettingsForm& f) { f.disk_cap_gb = 1048577; }, kCap},
        {"ring is checked before cap",
         [](PvSettingsForm& f) { f.ring_hours = 0, f.disk_cap_gb = 0; }, kRing},
        {"test pattern is not offered", [](PvSettingsForm& f) { f.source_type = "lavfi"; }, kType},
        {"empty type", [](PvSettingsForm& f) { f.source_type = " "; }, kType},
        {"cap is checked before type",
         [](PvSettingsForm& f) { f.disk_cap_gb = 0, f.source_type = "x"; }, kCap},
        {"rtsp in capitals with blanks",
         [](PvSettingsForm& f) { f.source_type = " RTSP\t", f.device = "rtsp://cam/live"; }, ""},
        {"rtsp scheme in capitals",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = " RTSP://Cam:554/Main "; }, ""},
        {"rtsp needs its scheme",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "http://cam/live"; }, kRtsp},
        {"rtsps is not the form's scheme",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "rtsps://cam/live"; }, kRtsp},
        {"rtsp empty address", [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = ""; },
         kRtsp},
        {"rtsp bare scheme",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "rtsp://"; }, ""},
        {"login before the host",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "rtsp://u:p@cam/live"; },
         kLogin},
        {"login without a path",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "rtsp://u@cam"; }, kLogin},
        {"at sign after the first slash",
         [](PvSettingsForm& f) { f.source_type = "rtsp", f.device = "rtsp://cam/live@main"; }, ""},
        {"a local camera's device is not checked",
         [](PvSettingsForm& f) { f.device = "u:p@whatever"; }, ""},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh good form, so changes do not leak from one row to the next.
        auto form = good_form();
        c.change(form);
        auto got = check_pv_settings(form);
        // The message after a passing EXPECT_TRUE is not evaluated, so got.error() is read only
        // when there is an error. In the other branch an unexpected acceptance becomes the word
        // "accepted", which makes the mismatch readable.
        if (c.error.empty())
            EXPECT_TRUE(got.has_value()) << c.why << ": " << got.error();
        else
            EXPECT_EQ(got.has_value() ? std::string("accepted") : got.error(), c.error) << c.why;
    }
}

TEST(PvSettingsCheck, NormalisesTypeAndTrimsDeviceKeepingItsCase) {
    auto form = good_form();
    form.source_type = "  RtSp ";
    form.device = " \tRTSP://Cam.local:554/Main \n";
    auto got = check_pv_settings(form);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on a refusal.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->source_type, "rtsp");
    EXPECT_EQ(got->device, "RTSP://Cam.local:554/Main");
}

// Starts from a stored section whose values differ from the form's, so a field that was copied and
// one that was left alone can be told apart.
TEST(PvSettingsApply, SizeAndRateOnlyWithoutAutomaticCaptureAndEnabledNever) {
    DeziZidadoSection stored;
    stored.enabled = false;
    stored.width = 1920, stored.height = 1080, stored.fps = 25;
    stored.camera_id = "cam-9";
    stored.segment_seconds = 30;

    auto manual = good_form();
    manual.width = 640, manual.height = 480, manual.fps = 15, manual.ring_hours = 24,
    manual.disk_cap_gb = 7, manual.device = "2";
    DeziZidadoSection a = stored;
    apply_pv_settings(a, manual);
    EXPECT_EQ(std::tie(a.width, a.height, a.fps),
              std::tie(manual.width, manual.height, manual.fps));
    EXPECT_EQ(a.ring_hours, 24);
    EXPECT_EQ(a.disk_cap_gb, 7U);
    EXPECT_EQ(a.device, "2");
    EXPECT_FALSE(a.enabled) << "the page's enabled flag is never applied";
    EXPECT_EQ(a.camera_id, stored.camera_id);
    EXPECT_EQ(a.segment_seconds, 30U);

    auto automatic = manual;
    automatic.capture_auto = true;
    // A width of 0 is allowed here because automatic capture skips the size check. Applying it
    // must therefore leave the stored 1920x1080 at 25 in place, or the zero would reach the
    // section.
    automatic.width = 0;
    DeziZidadoSection b = stored;
    apply_pv_settings(b, automatic);
    EXPECT_TRUE(b.capture_auto);
    EXPECT_EQ(std::tie(b.width, b.height, b.fps),
              std::tie(stored.width, stored.height, stored.fps));
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTB = 1'000'000'000'000;

// With measured samples, the rate is the mean segment size times segments per hour: 10 MB every 60
// s gives 600 MB an hour. Otherwise it comes from the picture: 1280 x 720 x 30 pixels a second at
// 0.07 bits each, over 3600 s, is 870'912'000 bytes.
TEST(StorageEstimate, RatesRecommendationsAndFlags) {
    const std::vector<std::uint64_t> twenty(20, 10'000'000);
    const std::vector<std::uint64_t> two(2, 10'000'000);
    const std::vector<std::uint64_t> three_zero(3, 0);
    struct Case {
        const char* why;
        std::vector<std::uint64_t> samples;
        std::uint64_t free, cap, used;
        std::int64_t ring;
        std::uint32_t seg;
        double bph;
        bool measured;
        std::int64_t recommended;
        bool low, nearly_full, unreachable, unreachable_cap;
    };
    // The recommendation must fit both the cap and half the free space. 168 h at 600 MB is 100.8
    // GB, under the 107.4 GB of 100 GiB, while 336 h needs 201.6 GB. An exact fit counts: half of
    // 2 x 72 h of data still yields 72. When nothing fits the answer is 24. A cap of 0 with
    // nothing used is not reported as nearly full.
    const Case cases[] = {
        {"not measured below 3 samples: 1280x720@30", two, kTB, 100 * kGiB, 0, 72, 60,
         870'912'000.0, false, 72, false, false, false, false},
        {"20 samples of 10 MB per 60 s: 168 h fits a 100 GiB cap, 336 h does not", twenty, kTB,
         100 * kGiB, 0, 72, 60, 600'000'000.0, true, 168, false, false, false, false},
        {"no free space: nothing fits", twenty, 0, 100 * kGiB, 0, 72, 60, 600'000'000.0, true, 24,
         true, false, true, false},
        {"half the free space bounds the recommendation", twenty, 2 * 72 * 600'000'000ULL,
         100 * kGiB, 0, 0, 60, 600'000'000.0, true, 72, false, false, false, false},
        {"zero-byte samples fall back to the picture", three_zero, kTB, 100 * kGiB, 0, 72, 60,
         870'912'000.0, false, 72, false, false, false, false},
        {"segment length 0 falls back to the picture", twenty, kTB, 100 * kGiB, 0, 72, 0,
         870'912'000.0, false, 72, false, false, false, false},
        {"used at 85% of the cap", twenty, kTB, 100 * kGiB, 85 * kGiB, 72, 60, 600'000'000.0, true,
         168, false, true, false, false},
        {"used just under 85% of the cap", twenty, kTB, 100 * kGiB, 85 * kGiB - 1, 72, 60,
         600'000'000.0, true, 168, false, false, false, false},
        {"a year of retention exceeds the cap and the disk", twenty, kTB, 100 * kGiB, 0, 8760, 60,
         600'000'000.0, true, 168, false, false, true, true},
        {"ring below 1 judges nothing unreachable", twenty, 0, 0, 0, 0, 60, 600'000'000.0, true, 24,
         true, false, false, false},
    };
    for (const auto& c : cases) {
        auto e = estimate_storage(c.samples, c.free, c.cap, c.used, c.ring, c.seg, 1280, 720, 30);
        // Compared exactly, not within a tolerance: the expected rates are whole numbers that a
        // double holds without rounding.
        EXPECT_EQ(e.bytes_per_hour, c.bph) << c.why << ": whole figures stay whole";
        EXPECT_EQ(e.measured, c.measured) << c.why;
        EXPECT_EQ(e.recommended_ring_hours, c.recommended) << c.why;
        EXPECT_EQ(e.low_space, c.low) << c.why;
        EXPECT_EQ(e.cap_nearly_full, c.nearly_full) << c.why;
        EXPECT_EQ(e.retention_unreachable, c.unreachable) << c.why;
        EXPECT_EQ(e.retention_unreachable_cap, c.unreachable_cap) << c.why;
        // Only half the free space is counted. For 1 TB at 600 MB an hour that is 500 GB over 14.4
        // GB a day, about 34.7 days; the cap below is counted in full.
        EXPECT_DOUBLE_EQ(e.est_days_by_space, static_cast<double>(c.free) / 2.0 / (24.0 * c.bph))
            << c.why;
        EXPECT_DOUBLE_EQ(e.est_days_by_cap, static_cast<double>(c.cap) / (24.0 * c.bph)) << c.why;
    }
}

// No samples and a width of 0 leave no rate from either source. The day figures must then be 0
// instead of a division by zero, and free space and retention are not judged.
TEST(StorageEstimate, ZeroRateAnswersTheFixedFallback) {
    auto e = estimate_storage({}, kTB, 100 * kGiB, 90 * kGiB, 72, 60, 0, 720, 30);
    EXPECT_EQ(e.bytes_per_hour, 0.0);
    EXPECT_FALSE(e.measured);
    EXPECT_EQ(e.recommended_ring_hours, 24);
    EXPECT_FALSE(e.low_space);
    EXPECT_TRUE(e.cap_nearly_full) << "judged before the rate";
    EXPECT_EQ(e.est_days_by_space, 0.0);
    EXPECT_EQ(e.est_days_by_cap, 0.0);
    EXPECT_FALSE(e.retention_unreachable);
}

TEST(StorageEstimate, CapInBytesSaturates) {
    EXPECT_EQ(disk_cap_bytes(100), 107'374'182'400ULL);
    // 2^34 - 1 is the largest cap whose byte count fits in 64 bits. One more would be 2^34 x 2^30
    // = 2^64, which would wrap to 0, so the result stays at the maximum instead.
    EXPECT_EQ(disk_cap_bytes((std::uint64_t{1} << 34) - 1), ((std::uint64_t{1} << 34) - 1) * kGiB);
    EXPECT_EQ(disk_cap_bytes(std::uint64_t{1} << 34), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(disk_cap_bytes(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
}

void write_file(const fs::path& p, std::size_t bytes, int age_seconds) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. That has to happen before the time is set below, since a later write would replace it
    // with the present.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
    fs::last_write_time(p, when);
}

TEST(StorageSamples, NewestSegmentFilesOverTheStubSizeInTheFolderItself) {
    test::TempDir dir;
    const auto d = dir.path();
    write_file(d / "seg-20250101T000000.mp4", 65536, 50);    // kept, oldest
    write_file(d / "seg-20250101T000100.mp4", 70000, 10);    // kept, newest
    write_file(d / "seg-20250101T000200.mp4", 65535, 5);     // a stub: not over the size
    write_file(d / "seg-x.mkv", 80000, 5);                   // not ".mp4"
    write_file(d / "clip-seg-1.mp4", 80000, 5);              // not "seg-"
    write_file(d / "seg-20250101T000300-1.mp4", 90000, 30);  // a suffixed name counts
    fs::create_directories(d / "cam1");
    write_file(d / "cam1" / "seg-20250101T000400.mp4", 99999, 1);  // no recursion
    // Ordered by age, not by name or size: the files are 10, 30 and 50 seconds old. A missing
    // folder gives an empty list instead of an error.
    EXPECT_EQ(storage_samples(d), (std::vector<std::uint64_t>{70000, 90000, 65536}));
    EXPECT_TRUE(storage_samples(d / "missing").empty());
}

TEST(StorageSamples, AtMostTwentyNewestFirst) {
    test::TempDir dir;
    for (int i = 0; i < 25; ++i)
        write_file(dir.path() / ("seg-" + std::to_string(i) + ".mp4"), 66000 + i, 100 - i);
    // File i is 66000 + i bytes and 100 - i seconds old, so higher numbers are newer. The twenty
    // newest are 24 down to 5, hence 66024 first and 66005 last; files 0 to 4 are dropped.
    const auto got = storage_samples(dir.path());
    ASSERT_EQ(got.size(), 20U);
    EXPECT_EQ(got.front(), 66024U);
    EXPECT_EQ(got.back(), 66005U);
}

TEST(FreeSpace, AMissingFolderIsAnsweredByItsNearestAncestor) {
    test::TempDir dir;
    const auto here = free_space_bytes(dir.path());
    ASSERT_TRUE(here.has_value());
    const auto deep = free_space_bytes(dir.path() / "a" / "b" / "c");
    ASSERT_TRUE(deep.has_value());
    // Same file system; other writers may change the figure a little between the calls.
    EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*here), 1e9);
}

TEST(StorageJson, KeysAndValuesOfTheCard) {
    test::TempDir dir;
    DeziZidadoSection s;
    s.segments_dir = "  " + (dir.path() / "pv").string() + " ";
    s.ring_hours = 8760;
    // 2^34 GB is 2^64 bytes, one past the range, so the byte cap saturates while the JSON must
    // still show the configured figure.
    s.disk_cap_gb = std::uint64_t{1} << 34;  // saturated cap
    for (int i = 0; i < 3; ++i)
        write_file(dir.path() / ("seg-" + std::to_string(i) + ".mp4"), 100000, i);
    const json j = pv_storage_json(s, 12345);
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"bytesPerHour", "capNearlyFull", "dir", "diskCapGb",
                                        "estDaysByCap", "estDaysBySpace", "freeBytes", "lowSpace",
                                        "measured", "recommendedRingHours", "retentionUnreachable",
                                        "retentionUnreachableCap", "ringHours"}));
    // The blanks around the configured folder are trimmed before it is used and shown.
    EXPECT_EQ(j["dir"], (dir.path() / "pv").string());
    EXPECT_EQ(j["ringHours"], 8760);
    EXPECT_EQ(j["diskCapGb"], std::uint64_t{1} << 34);
    // The segments root does not exist yet: its parent answers for the space.
    EXPECT_TRUE(j["freeBytes"].is_number_unsigned()) << j.dump();
    // The samples lie beside the root, not in it: the picture gives the rate.
    EXPECT_EQ(j["measured"], false);
    EXPECT_EQ(j["bytesPerHour"], 870'912'000.0);
    EXPECT_EQ(j["capNearlyFull"], false);
    EXPECT_TRUE(j["estDaysByCap"].is_number_float());
    EXPECT_TRUE(j["recommendedRingHours"].is_number_integer());
}

TEST(StorageJson, MeasuresTheSegmentsOfTheRoot) {
    test::TempDir dir;
    DeziZidadoSection s;
    s.segments_dir = dir.path().string();
    s.segment_seconds = 60;
    for (int i = 0; i < 4; ++i)
        write_file(dir.path() / ("seg-" + std::to_string(i) + ".mp4"), 100000, i);
    const json j = pv_storage_json(s, 0);
    EXPECT_EQ(j["measured"], true);
    // Four equal samples are enough to measure: 100000 bytes per 60 s segment, 60 segments an
    // hour.
    EXPECT_EQ(j["bytesPerHour"], 100000.0 * 60);
}

// Sets the stable id after building the device, so a test can also ask for one without any.
DiscoveredDevice device(std::string id, std::string label, std::optional<std::string> stable) {
    DiscoveredDevice d = discovered(id, label);
    d.stable_id = std::move(stable);
    return d;
}

TEST(DevicesJson, AddsTailAndScreenFlagWithKeysAscending) {
    auto cam = device("0", "USB Camera", "linux-v4l2:usb-0000:00:14.0-1#ab12cd34ef");
    cam.local_key = "cloud:cam-1";
    // The tail is the last six characters of the stable id in capitals: "...ab12cd34ef" gives
    // "CD34EF". Without a stable id the tail is null, but the stable_id key itself is left out.
    const json got = pv_devices_json({cam, device("1", "Capture screen 0", std::nullopt)});
    const json want = json::parse(R"([
      {"capability":"standard","id":"0","identityTail":"CD34EF","isScreenCapture":false,
       "kind":"uvc","label":"USB Camera","local_key":"cloud:cam-1",
       "stable_id":"linux-v4l2:usb-0000:00:14.0-1#ab12cd34ef"},
      {"capability":"standard","id":"1","identityTail":null,"isScreenCapture":true,
       "kind":"uvc","label":"Capture screen 0","local_key":""}
    ])");
    EXPECT_EQ(got, want) << got.dump();
    // Comparing JSON values ignores the order of keys, so the text is checked too: position 2 is
    // right after the opening "[{".
    EXPECT_EQ(got.dump().find("\"capability\""), 2U) << "keys ascending";
}

// A configured device wins without having to be in the list: "2" is returned though only 3 and 4
// are listed. A blank one falls back to the list, passing over the screen "3" for camera "4".
// Unlike the form check, the type is not normalised here, so "UVC" gives nothing.
TEST(ModesDevice, OnlyForLocalCamerasAndNeverAScreen) {
    const std::vector<DiscoveredDevice> listed{device("3", "Capture screen 0", std::nullopt),
                                               device("4", "USB Camera", std::nullopt)};
    const std::vector<DiscoveredDevice> screens{device("3", "Capture screen 0", std::nullopt)};
    struct Case {
        const char* why;
        std::string type;
        std::string device;
        std::vector<DiscoveredDevice> listed;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"configured device, trimmed", "uvc", " 2 ", listed, "2"},
        {"blank device: the default listed camera", "uvc", "  ", listed, "4"},
        {"blank device, only a screen listed", "uvc", "", screens, std::nullopt},
        {"blank device, nothing listed", "uvc", "", {}, std::nullopt},
        {"network camera", "rtsp", "rtsp://cam/live", listed, std::nullopt},
        {"type compared exactly", "UVC", "2", listed, std::nullopt},
    };
    for (const auto& c : cases) {
        DeziZidadoSection s;
        s.source_type = c.type;
        s.device = c.device;
        EXPECT_EQ(pv_modes_device(s, c.listed), c.want) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth
