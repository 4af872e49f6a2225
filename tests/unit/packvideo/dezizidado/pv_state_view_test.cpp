/*
 * Checks how recorder status, settings, devices and cloud hints are merged into the one JSON
 * object that describes the recording state. One test compares the full text for a filled input,
 * and another takes the defaults. The rest change a few inputs at a time to pin which source wins
 * where two could answer, as with the reason code and camera access. The storage part is passed in
 * ready-made, so no disk is touched here.
 */
#include "packvideo/dezizidado/pv_state_view.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "packvideo/desk.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

using test::at;

// Fills the inputs with recognisable values so the golden text shows where each one ends up. The
// blanks around the device are deliberate: the view passes them through untrimmed. Changing a
// value here means changing the golden text as well.
PvStateInputs full_inputs() {
    PvStateInputs in;
    in.section.source_type = "uvc";
    in.section.device = " 0 ";
    in.section.camera_id = "cam-1";
    in.section.width = 1920, in.section.height = 1080, in.section.fps = 25;
    in.section.capture_auto = true;
    in.has_rtsp_secret = true;
    DiscoveredDevice cam = discovered("0", "USB Camera");
    cam.stable_id = "linux-v4l2:usb-1-2#0a1b2c3d";
    cam.local_key = "linux-v4l2:usb-1-2#0a1b2c3d";
    in.devices = {cam};
    in.status.state = RecorderState::Recording;
    in.status.detail = "正在录像";
    in.status.last_segment_at = at("2026-03-01T08:15:30Z");
    in.status.disk_used_bytes = 123456789;
    in.status.disk_cap_bytes = 107374182400;
    in.overlay_reason = "recording";
    in.pending_segments = 3;
    in.honesty = HonestyVerdict::None;
    in.cloud_camera = CloudCameraHint{"Desk 1", "uvc", "st-1", std::nullopt, 2};
    // The second mode has no rate and no pixel format; it must still be listed, with 0 and null.
    in.device_modes = {{1280, 720, 30, "yuyv422"}, {640, 480, 0, std::nullopt}};
    // This is what makes `enabled` true in the view; the section's own flag is not set here.
    in.cloud_desired = true;
    in.camera_access = CameraAccess::Granted;
    in.storage = json{{"dir", "/pv"}, {"measured", false}};
    return in;
}

// Compares the dumped text and not the parsed value, because parsed objects are equal whatever
// their key order. This also pins null for the missing station name and unescaped non-ASCII text
// in the detail.
TEST(PvStateView, GoldenObjectWithKeysAscendingAtEveryLevel) {
    const std::string want =
        R"({"cameraLinked":true,"captureAuto":true,)"
        R"("cloudCamera":{"name":"Desk 1","sourceType":"uvc","stationId":"st-1",)"
        R"("stationName":null,"total":2},"device":" 0 ",)"
        R"("deviceModes":[{"fps_max":30,"height":720,"pixel_format":"yuyv422","width":1280},)"
        R"({"fps_max":0,"height":480,"pixel_format":null,"width":640}],)"
        R"("discoveredDevices":[{"capability":"standard","id":"0","identityTail":"1B2C3D",)"
        R"("isScreenCapture":false,"kind":"uvc","label":"USB Camera",)"
        R"("local_key":"linux-v4l2:usb-1-2#0a1b2c3d","stable_id":"linux-v4l2:usb-1-2#0a1b2c3d"}],)"
        R"("enabled":true,"fps":25,"hasRtspSecret":true,"height":1080,"sourceType":"uvc",)"
        R"("status":{"cameraAccess":"granted","detail":"正在录像","diskCapBytes":107374182400,)"
        R"("diskUsedBytes":123456789,"lastSegmentAt":"2026-03-01T08:15:30+00:00",)"
        R"("pendingSegments":3,"reasonCode":"recording","recording":true,"state":"recording"},)"
        R"("storage":{"dir":"/pv","measured":false},"width":1920})";
    EXPECT_EQ(pv_state_view(full_inputs()).dump(), want);
}

// Keys are present even without data, so a reader gets null, false, 0 or an empty array instead of
// a missing key.
TEST(PvStateView, MissingPiecesAreNullFalseZeroOrEmpty) {
    PvStateInputs in;
    in.storage = json::object();
    const json j = pv_state_view(in);
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["cameraLinked"], false);
    EXPECT_EQ(j["hasRtspSecret"], false);
    EXPECT_EQ(j["cloudCamera"], nullptr);
    EXPECT_EQ(j["deviceModes"], json::array());
    EXPECT_EQ(j["discoveredDevices"], json::array());
    EXPECT_EQ(j["status"]["state"], "stopped");
    EXPECT_EQ(j["status"]["recording"], false);
    EXPECT_EQ(j["status"]["reasonCode"], nullptr);
    EXPECT_EQ(j["status"]["cameraAccess"], nullptr);
    EXPECT_EQ(j["status"]["lastSegmentAt"], nullptr);
    EXPECT_EQ(j["status"]["pendingSegments"], 0);
    // Even an untouched status carries a text: pack recording is not on and is to be enabled in
    // the cloud.
    EXPECT_EQ(j["status"]["detail"], "打包录像未开启（在云端启用）");
}

TEST(PvStateView, FlagsFromTheSectionAndTheCloud) {
    struct Case {
        const char* why;
        std::optional<std::string> camera_id;
        bool secret_found;
        std::optional<bool> cloud;
        bool linked, has_secret, enabled;
    };
    // Linking needs an id that is not blank, while the login flag only needs an id to be present:
    // "   " gives linked false but login true. Without an id a found login is ignored. No answer
    // from the cloud counts as not enabled.
    const Case cases[] = {
        {"linked with a login, cloud on", "cam-1", true, true, true, true, true},
        {"blank id: not linked, the login still counts", "   ", true, std::nullopt, false, true,
         false},
        {"no id: no login whatever the lookup said", std::nullopt, true, false, false, false,
         false},
        {"cloud said no", "cam-1", false, false, true, false, false},
    };
    for (const auto& c : cases) {
        PvStateInputs in;
        in.section.camera_id = c.camera_id;
        in.has_rtsp_secret = c.secret_found;
        in.cloud_desired = c.cloud;
        const json j = pv_state_view(in);
        EXPECT_EQ(j["cameraLinked"], c.linked) << c.why;
        EXPECT_EQ(j["hasRtspSecret"], c.has_secret) << c.why;
        EXPECT_EQ(j["enabled"], c.enabled) << c.why;
    }
}

TEST(PvStateView, StatesAndTheirTexts) {
    const std::pair<RecorderState, const char*> rows[] = {
        {RecorderState::Recording, "recording"}, {RecorderState::Stopped, "stopped"},
        {RecorderState::NoCamera, "no_camera"},  {RecorderState::FfmpegMissing, "ffmpeg_missing"},
        {RecorderState::Error, "error"},
    };
    for (const auto& [state, text] : rows) {
        PvStateInputs in;
        in.status.state = state;
        const json j = pv_state_view(in);
        EXPECT_EQ(j["status"]["state"], text);
        // The flag is derived from the state, so just one of the five rows expects true.
        EXPECT_EQ(j["status"]["recording"], state == RecorderState::Recording) << text;
    }
}

// A verdict other than None hides the overlay reason: NoFrames with "cloud_disabled" gives
// "no_frames". The overlay is used only when there is no verdict, and without either the code
// stays empty.
TEST(PvStateView, ReasonCodeFromTheVerdictElseTheOverlay) {
    struct Case {
        HonestyVerdict verdict;
        std::optional<std::string> overlay;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {HonestyVerdict::None, std::nullopt, std::nullopt},
        {HonestyVerdict::None, "cloud_disabled", "cloud_disabled"},
        {HonestyVerdict::PermissionDenied, std::nullopt, "camera_permission_denied"},
        {HonestyVerdict::NoFrames, "cloud_disabled", "no_frames"},
        {HonestyVerdict::NoFramesDespitePermission, "x", "frames_missing_despite_permission"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pv_reason_code(c.verdict, c.overlay), c.want) << static_cast<int>(c.verdict);
}

// The stored answer is used only when the system says Unknown. NotDetermined is a real answer, so
// it beats a stored Granted. Unknown with nothing stored gives no value, yet a stored Unknown is
// passed on as it is.
TEST(PvStateView, CameraAccessFromTheSystemUnlessItCannotTell) {
    using A = CameraAccess;
    struct Case {
        A system;
        std::optional<A> stored;
        std::optional<A> want;
    };
    const Case cases[] = {
        {A::Granted, A::Denied, A::Granted},
        {A::Denied, std::nullopt, A::Denied},
        {A::NotDetermined, A::Granted, A::NotDetermined},
        {A::Unknown, A::Denied, A::Denied},
        {A::Unknown, std::nullopt, std::nullopt},
        {A::Unknown, A::Unknown, A::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pv_camera_access(c.system, c.stored), c.want) << static_cast<int>(c.system);

    PvStateInputs in;
    in.camera_access = A::NotDetermined;
    EXPECT_EQ(pv_state_view(in)["status"]["cameraAccess"], "not_determined");
}

TEST(PvStateView, LastSegmentTimeCarriesAFractionOnlyWhenThereIsOne) {
    // Times come out in UTC with "+00:00" in place of "Z": 10:15:30 at +02:00 becomes 08:15:30.
    // Whole seconds have no fraction, a quarter second prints three digits and one microsecond
    // prints six.
    const std::pair<const char*, const char*> rows[] = {
        {"2026-03-01T08:15:30Z", "2026-03-01T08:15:30+00:00"},
        {"2026-03-01T08:15:30.250Z", "2026-03-01T08:15:30.250+00:00"},
        {"2026-03-01T10:15:30.000001+02:00", "2026-03-01T08:15:30.000001+00:00"},
    };
    for (const auto& [in_text, want] : rows) {
        PvStateInputs in;
        in.status.last_segment_at = at(in_text);
        EXPECT_EQ(pv_state_view(in)["status"]["lastSegmentAt"], want) << in_text;
    }
}

}  // namespace
}  // namespace plenwarth
