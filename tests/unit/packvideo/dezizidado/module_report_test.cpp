/*
 * Checks how the condition of a recorder becomes the state, reason code and detail text that are
 * reported, first for the module as a whole and then for each camera. Most tests walk a table
 * whose rows hold the inputs, the expected result and a phrase that is printed when the row fails.
 * The per-camera tests build a handle on a manual clock, bring it into a condition through its
 * setters and hand it to the composing function with the cloud rows. Detail sentences are compared
 * in full almost everywhere, so rewording one in the tested code fails here.
 */
#include "packvideo/dezizidado/module_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {

// Lets gtest print a readable report on a mismatch. It must stay outside the unnamed namespace
// below: gtest finds it by argument-dependent lookup, which does not follow the implicit
// using-directive of an unnamed namespace.
void PrintTo(const ModuleReport& r, std::ostream* os) {
    *os << "{" << r.state << ", " << r.reason_code << ", " << r.detail << "}";
}

namespace {

using std::nullopt;
using RS = RecorderState;
using HV = HonestyVerdict;

// Expected for a closed gate, and also per camera when its cloud row is absent or disabled, or
// when a later camera has no child handle.
constexpr const char* kCloudDisabled =
    "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";
constexpr const char* kBindingNotReady = "等待云端状态同步（Hub 尚未连上云端名册）";
// Starts with its own separator because it is glued directly to the end of a default sentence. Of
// the rows below, just the missing video tool with a lost binding expects it.
constexpr const char* kBindingLost = "；同时与云端的连接未就绪（绑定丢失），请检查网络和配对";

// The wish has three values: an absent one must give Unknown and not be treated as false, since
// the two gates lead to different reason codes.
TEST(CloudGate, FromTheCloudsWish) {
    EXPECT_EQ(cloud_gate(true), CloudGate::Open);
    EXPECT_EQ(cloud_gate(false), CloudGate::CloudOff);
    EXPECT_EQ(cloud_gate(nullopt), CloudGate::Unknown);
}

// The order pinned here is gate, blocked latch, missing camera or video tool, honesty verdict,
// stall, and last the plain recorder state, where a missing binding replaces the reason code but
// not the state. Rows set lower-ranking inputs to conflicting values on purpose, so swapping two
// rules in the tested code makes a row fail.
TEST(BuildModuleReport, TheFirstRuleThatHoldsDecides) {
    struct Case {
        const char* why;
        CloudGate gate;
        RS state;
        const char* detail;
        // Rows are initialised by position, so the three booleans in a row read blocked, stalled,
        // binding_ready. Reordering these fields would still compile and silently change what the
        // rows test.
        bool blocked, stalled, binding_ready;
        HV honesty;
        ModuleReport expected;
    };
    // A blank detail is replaced by a default sentence that follows the recorder state, not the
    // rule that won. In the third row the latch decides, giving error and recorder_blocked, yet
    // the text is the one for NoCamera. Blank covers the empty string, a space, a tab and the
    // three UTF-8 bytes of U+3000, while a detail with other text is passed on untrimmed.
    const Case cases[] = {
        {"a closed gate outranks everything",
         CloudGate::CloudOff,
         RS::Error,
         "boom",
         true,
         true,
         false,
         HV::NoFrames,
         {"stopped", "cloud_disabled", kCloudDisabled}},
        {"an unknown gate comes next",
         CloudGate::Unknown,
         RS::Recording,
         "x",
         true,
         false,
         true,
         HV::None,
         {"stopped", "binding_not_ready", kBindingNotReady}},
        {"the blocked latch outranks a missing camera",
         CloudGate::Open,
         RS::NoCamera,
         "",
         true,
         false,
         true,
         HV::None,
         {"error", "recorder_blocked", "没有发现可用的摄像头"}},
        {"a missing camera with the binding ready",
         CloudGate::Open,
         RS::NoCamera,
         "no cam",
         false,
         true,
         true,
         HV::NoFrames,
         {"no_camera", "no_camera", "no cam"}},
        {"a missing video tool, blank detail, binding lost",
         CloudGate::Open,
         RS::FfmpegMissing,
         " ",
         false,
         false,
         false,
         HV::None,
         {"ffmpeg_missing", "ffmpeg_missing",
          std::string("录像组件异常（ffmpeg 不可用）") + kBindingLost}},
        {"permission denied",
         CloudGate::Open,
         RS::Recording,
         "d",
         false,
         true,
         false,
         HV::PermissionDenied,
         {"blocked", "camera_permission_denied", "d"}},
        {"no frames outranks the stall",
         CloudGate::Open,
         RS::Recording,
         "",
         false,
         true,
         true,
         HV::NoFrames,
         {"error", "no_frames", "正在录像"}},
        {"no frames despite permission",
         CloudGate::Open,
         RS::Stopped,
         "",
         false,
         false,
         true,
         HV::NoFramesDespitePermission,
         {"error", "frames_missing_despite_permission", "打包录像未开启（在云端启用）"}},
        {"the stall watchdog",
         CloudGate::Open,
         RS::Recording,
         "rec",
         false,
         true,
         false,
         HV::None,
         {"error", "recorder_stalled", "rec"}},
        {"recording",
         CloudGate::Open,
         RS::Recording,
         "",
         false,
         false,
         true,
         HV::None,
         {"recording", "ok", "正在录像"}},
        {"stopped",
         CloudGate::Open,
         RS::Stopped,
         "",
         false,
         false,
         true,
         HV::None,
         {"stopped", "recorder_not_running", "打包录像未开启（在云端启用）"}},
        {"error",
         CloudGate::Open,
         RS::Error,
         "\t",
         false,
         false,
         true,
         HV::None,
         {"error", "recorder_error", "录像模块异常"}},
        {"recording without binding",
         CloudGate::Open,
         RS::Recording,
         "",
         false,
         false,
         false,
         HV::None,
         {"recording", "binding_not_ready", "正在录像"}},
        {"stopped without binding",
         CloudGate::Open,
         RS::Stopped,
         "s",
         false,
         false,
         false,
         HV::None,
         {"stopped", "binding_not_ready", "s"}},
        {"error without binding",
         CloudGate::Open,
         RS::Error,
         "e",
         false,
         false,
         false,
         HV::None,
         {"error", "binding_not_ready", "e"}},
        {"a detail with leading blanks is kept as it is",
         CloudGate::Open,
         RS::Recording,
         "  cam 1 ok",
         false,
         false,
         true,
         HV::None,
         {"recording", "ok", "  cam 1 ok"}},
        {"a detail of ideographic spaces is blank",
         CloudGate::Open,
         RS::Recording,
         "\xE3\x80\x80",
         false,
         false,
         true,
         HV::None,
         {"recording", "ok", "正在录像"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_module_report(c.gate, c.state, c.detail, c.blocked, c.stalled,
                                      c.binding_ready, c.honesty),
                  c.expected)
            << c.why;
    }
}

// The table above shows one row for each of these gates; this test goes through the full product
// of the other inputs, 5 states by 4 verdicts by 8 flag settings, so 160 combinations for each
// gate. The detail is the non-blank "d", which must not show up in the result either.
TEST(BuildModuleReport, AClosedOrUnknownGateIgnoresEverythingElse) {
    // A new enumerator has to be added to these lists by hand; nothing here fails if one is left
    // out.
    const RS states[] = {RS::Recording, RS::Stopped, RS::NoCamera, RS::FfmpegMissing, RS::Error};
    const HV verdicts[] = {HV::None, HV::PermissionDenied, HV::NoFrames,
                           HV::NoFramesDespitePermission};
    for (auto state : states) {
        for (auto honesty : verdicts) {
            // Counts through the settings of three booleans, one per bit. For example 5 is binary
            // 101: blocked and ready are true, stalled is false.
            for (int flags = 0; flags < 8; ++flags) {
                const bool blocked = flags & 1, stalled = flags & 2, ready = flags & 4;
                // The parentheses around the expected report are needed: the preprocessor does not
                // treat braces as grouping, so the commas inside would split the macro argument.
                EXPECT_EQ(build_module_report(CloudGate::CloudOff, state, "d", blocked, stalled,
                                              ready, honesty),
                          (ModuleReport{"stopped", "cloud_disabled", kCloudDisabled}));
                EXPECT_EQ(build_module_report(CloudGate::Unknown, state, "d", blocked, stalled,
                                              ready, honesty),
                          (ModuleReport{"stopped", "binding_not_ready", kBindingNotReady}));
            }
        }
    }
}

// Fills just the key, state and detail. The reason stays at its default, so the "ok" expected from
// a lifted report cannot have been copied from the camera.
CameraRuntimeStatus cam_status(std::string state, std::optional<std::string> detail) {
    return CameraRuntimeStatus{.local_key = "k", .state = std::move(state), .detail = detail};
}

// A report that is not recording is replaced as a whole once some camera records; otherwise it
// comes back unchanged, also for an empty camera list.
TEST(AggregateModuleReport, AnyRecordingCameraLiftsTheReport) {
    const ModuleReport stopped{"stopped", "recorder_not_running", "s"};
    // Reason and detail differ from what a lifted report would carry ("ok" and the camera's text),
    // so the first row fails if a recording report is rebuilt instead of returned.
    const ModuleReport recording{"recording", "binding_not_ready", "r"};
    struct Case {
        const char* why;
        ModuleReport report;
        std::vector<CameraRuntimeStatus> cameras;
        ModuleReport expected;
    };
    // The first recording camera is picked before its detail is looked at. In the row with an
    // empty detail, the following camera offers "cam 3", yet the default sentence is expected, so
    // the search must not move on to a camera with better text.
    const Case cases[] = {
        {"a recording report stays as it is",
         recording,
         {cam_status("recording", "cam")},
         recording},
        {"no camera records: unchanged",
         stopped,
         {cam_status("stopped", "a"), cam_status("error", "b")},
         stopped},
        {"no cameras: unchanged", stopped, {}, stopped},
        {"the first recording camera's detail",
         stopped,
         {cam_status("stopped", "a"), cam_status("recording", "cam 2"),
          cam_status("recording", "cam 3")},
         {"recording", "ok", "cam 2"}},
        {"an empty detail gives the default sentence",
         stopped,
         {cam_status("recording", ""), cam_status("recording", "cam 3")},
         {"recording", "ok", "正在录像"}},
        {"an absent detail too",
         stopped,
         {cam_status("recording", nullopt)},
         {"recording", "ok", "正在录像"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aggregate_module_report(c.report, c.cameras), c.expected) << c.why;
}

// ---- per-camera statuses ------------------------------------------------------

using Handle = std::shared_ptr<DeziZidadoHandle>;
using Prepare = std::function<void(DeziZidadoHandle&, ManualClock&)>;

CloudCameraRow cloud_row(std::string id, bool enabled, std::optional<std::string> station) {
    return CloudCameraRow{
        .id = std::move(id), .enabled = enabled, .station_id = std::move(station)};
}

LocalCameraEntry camera(std::string key, std::optional<std::string> id) {
    return LocalCameraEntry{.local_key = std::move(key), .camera_id = std::move(id)};
}

// The snapshot fields are left at their defaults, as no row using this helper records a preview;
// the last test covers them.
CameraRuntimeStatus expect(std::string key, std::optional<std::string> id, std::string state,
                           std::string reason, std::string detail,
                           std::optional<std::string> station = nullopt) {
    return CameraRuntimeStatus{.local_key = std::move(key),
                               .camera_id = std::move(id),
                               .state = std::move(state),
                               .reason = std::move(reason),
                               .detail = std::move(detail),
                               .station_id = std::move(station)};
}

// Usable directly as a Prepare and also called from the lambdas below. The empty detail makes the
// default recording sentence the expected text.
void recording(DeziZidadoHandle& h, ManualClock&) { h.set_status(RS::Recording, ""); }

// The checks run from the outside in: camera id, matching row, enabled, station, and only then the
// handle. Many rows that stop early still get a recording handle, so a status taken from the
// handle too soon would be noticed.
TEST(ComposeCameraStatuses, OneStatusPerCameraFromItsRowAndItsHandle) {
    const auto start = UtcTime{std::chrono::seconds{1'700'000'000}};
    // Only the beginning of the sentence is fixed here; the loop checks one more fragment of it
    // separately.
    const std::string release_detail_start =
        "云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出";
    struct Case {
        const char* why;
        std::vector<LocalCameraEntry> cameras;
        std::vector<CloudCameraRow> rows;
        Prepare main;                   // the main handle, for the first camera
        std::vector<Prepare> children;  // a child handle for camera i + 1 when set
        std::vector<CameraRuntimeStatus> expected;
        bool release_detail = false;  // the first status's detail is the release sentence
    };
    // The station tells how far the lookup got. With id " r1" the row "r1" does not match, as
    // nothing is trimmed, so the status has no station; a disabled row that does match passes on
    // "s1". A station of two spaces counts as none. The row with a stopped recorder expects
    // recorder_not_running, which the report gives only when the binding is ready.
    const Case cases[] = {
        {"a camera without camera id is not bound",
         {camera("k", nullopt)},
         {},
         recording,
         {},
         {expect("k", nullopt, "stopped", "not_bound",
                 "这台摄像头还没绑定云端登记（在网页的选择器里绑定后生效）")}},
        {"an enabled row without station",
         {camera("k", "r1")},
         {cloud_row("r1", true, "  ")},
         recording,
         {},
         {expect("k", "r1", "stopped", "station_not_bound",
                 "这台摄像头已启用但还没绑定打包工位，先在云端绑定工位后自动开始录像")}},
        {"no row for the camera id (compared byte for byte)",
         {camera("k", " r1")},
         {cloud_row("r1", true, "s1")},
         recording,
         {},
         {expect("k", " r1", "stopped", "cloud_disabled", kCloudDisabled)}},
        {"a disabled row keeps its station",
         {camera("k", "r1")},
         {cloud_row("r1", false, "s1")},
         recording,
         {},
         {expect("k", "r1", "stopped", "cloud_disabled", kCloudDisabled, "s1")}},
        {"a disabled row whose handle owes a release",
         {camera("k", "r1")},
         {cloud_row("r1", false, "s1")},
         [](DeziZidadoHandle& h, ManualClock&) {
             // The nullopt stands for an unknown process id, which the detail must then say in
             // words.
             h.note_release_debt(nullopt, "kill_unconfirmed");
         },
         {},
         {expect("k", "r1", "error", "camera_release_failed", "", "s1")},
         true},
        {"an open row takes the recorder's report, the binding counted ready",
         {camera("k", "r1")},
         {cloud_row("r1", true, "s1")},
         [](DeziZidadoHandle& h, ManualClock&) { h.set_status(RS::Stopped, ""); },
         {},
         {expect("k", "r1", "stopped", "recorder_not_running", "打包录像未开启（在云端启用）",
                 "s1")}},
        {"an open row ignores a release debt",
         {camera("k", "r1")},
         {cloud_row("r1", true, "s1")},
         [](DeziZidadoHandle& h, ManualClock& c) {
             recording(h, c);
             // The debt is noted on a handle that is recording. While the row is enabled the
             // recorder's report wins; the same kind of debt turns into camera_release_failed when
             // the row is disabled.
             h.note_release_debt(7, "kill_unconfirmed");
         },
         {},
         {expect("k", "r1", "recording", "ok", "正在录像", "s1")}},
        {"the flags and the verdict of the handle count",
         {camera("k", "r1")},
         {cloud_row("r1", true, "s1")},
         [](DeziZidadoHandle& h, ManualClock& c) {
             recording(h, c);
             // Stall and verdict are set together, so the expected no_frames shows that the
             // ranking from the module report also holds per camera.
             h.set_stalled(true);
             h.set_honesty(HV::NoFrames);
         },
         {},
         {expect("k", "r1", "error", "no_frames", "正在录像", "s1")}},
        {"the second camera reads its own child handle, the first the main one",
         {camera("a", "r1"), camera("b", "r2")},
         {cloud_row("r1", true, "s1"), cloud_row("r2", true, "s2")},
         [](DeziZidadoHandle& h, ManualClock&) { h.set_blocked_flag(true); },
         {recording},
         {expect("a", "r1", "error", "recorder_blocked", "打包录像未开启（在云端启用）", "s1"),
          expect("b", "r2", "recording", "ok", "正在录像", "s2")}},
        {"a later camera without a child handle is not recording",
         {camera("a", nullopt), camera("b", "r2")},
         {cloud_row("r2", true, "s2")},
         recording,
         {},
         {expect("a", nullopt, "stopped", "not_bound",
                 "这台摄像头还没绑定云端登记（在网页的选择器里绑定后生效）"),
          expect("b", "r2", "stopped", "cloud_disabled", kCloudDisabled, "s2")}},
    };
    for (const auto& c : cases) {
        // Clock and handle are new for each row, so latches, debts and verdicts cannot leak from
        // one row into the next.
        auto clock = std::make_shared<ManualClock>(start);
        auto main = DeziZidadoHandle::create(clock);
        c.main(*main, *clock);
        CameraHandles children;
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            auto child = main->child_handle();
            // Each entry must be callable, as invoking an empty std::function throws
            // std::bad_function_call. A camera without a child is expressed by a shorter vector.
            c.children[i](*child, *clock);
            // Children are keyed by local key and shifted by one, because the first camera is
            // served by the main handle: children[0] belongs to cameras[1]. A row with too many
            // children throws from at() instead of reading past the end.
            children.emplace(c.cameras.at(i + 1).local_key, child);
        }
        DeziZidadoSection section;
        section.cameras = c.cameras;
        auto got = compose_camera_statuses(section, *main, c.rows, children);
        // Has to be an ASSERT, since got[0] is read below and must exist.
        ASSERT_EQ(got.size(), c.expected.size()) << c.why;
        if (c.release_detail) {
            ASSERT_TRUE(got[0].detail) << c.why;
            EXPECT_TRUE(got[0].detail->starts_with(release_detail_start)) << *got[0].detail;
            EXPECT_NE(got[0].detail->find("pid 未知"), std::string::npos) << *got[0].detail;
            // After its parts are checked, the text is replaced by the empty string that the row
            // expects, so the comparison below still covers the remaining fields.
            got[0].detail = "";
        }
        EXPECT_EQ(got, c.expected) << c.why;
    }
}

// With segments of 60 seconds the limit lies between 80 and 81 whole seconds of age. Staleness is
// reported as snapshot_reason, separately from the preview error, and only while the camera
// records: a stopped one with a preview 500 seconds old gets none.
TEST(ComposeCameraStatuses, PreviewTimesAndStaleness) {
    const auto start = UtcTime{std::chrono::seconds{1'700'000'000}};
    DeziZidadoSection section;
    section.segment_seconds = 60;
    section.cameras = {camera("k", "r1")};
    const std::vector<CloudCameraRow> rows = {cloud_row("r1", true, "s1")};
    struct Case {
        const char* why;
        RS state;
        std::optional<int> ok_seconds_ago;  // the last good preview
        std::optional<std::string> error;   // the last preview failure
        std::optional<std::string> snapshot_reason;
        std::optional<std::string> last_snapshot_at;  // RFC 3339 with +00:00
    };
    // The start is 22:13:20 UTC on 2023-11-14. Going back 80.25 seconds gives 22:11:59.750, and
    // the age counts as 80, still fresh; 81.25 seconds gives 22:11:58.750 and counts as 81, stale.
    const Case cases[] = {
        {"never succeeded: not stale", RS::Recording, nullopt, "[E] no picture", nullopt, nullopt},
        {"80 s with 60 s segments: fresh", RS::Recording, 80, nullopt, nullopt,
         "2023-11-14T22:11:59.750+00:00"},
        {"81 s with 60 s segments: stale", RS::Recording, 81, "[E] old", "preview_stale",
         "2023-11-14T22:11:58.750+00:00"},
        {"only a recording camera is called stale", RS::Stopped, 500, nullopt, nullopt,
         "2023-11-14T22:04:59.750+00:00"},
    };
    for (const auto& c : cases) {
        // The clock stays at the start time; a preview gets its age by being dated back.
        auto clock = std::make_shared<ManualClock>(start);
        auto main = DeziZidadoHandle::create(clock);
        main->set_status(c.state, "");
        // Without a value no success is noted at all, which must leave last_snapshot_at absent and
        // not be taken for a very old preview.
        if (c.ok_seconds_ago) {
            // A quarter second more: whole seconds are counted toward zero.
            main->note_snapshot_ok(start - std::chrono::seconds(*c.ok_seconds_ago) -
                                   std::chrono::milliseconds(250));
        }
        main->set_preview_error(c.error);
        // No child handles are needed, because the single camera is the first one and reads the
        // main handle.
        const auto got = compose_camera_statuses(section, *main, rows, {});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].snapshot_reason, c.snapshot_reason) << c.why;
        // The error text must come through unchanged whether the preview is stale or has never
        // succeeded, and stay absent when none was set.
        EXPECT_EQ(got[0].snapshot_degraded_reason, c.error) << c.why;
        EXPECT_EQ(got[0].last_snapshot_at, c.last_snapshot_at) << c.why;
    }
}

}  // namespace
}  // namespace plenwarth
