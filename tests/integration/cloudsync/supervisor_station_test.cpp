// The recording supervisor on a station state with its real neighbours: the
// recorder running the video tool (the test pattern as a camera), the
// confirmed stop, the stub sweep and the debt retry exactly as the station
// wires them. Only the cloud ticks, the status beacon and the live manager
// are quiet stand-ins (they would reach for a cloud). Each row of the table
// is a sequence of steps: the cloud's rows and wish set through the handle,
// configuration edits saved to config.toml in a sandbox HOME, a video tool
// swapped in, a capture killed from outside; then a round, and what must
// hold: the supervisor's view, the handle's status, the capture processes
// that really run, new segments on disk and the lines in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "camera/video_source.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "cloudsync/dezizidado_task.hpp"
#include "config/paths.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "state/hub_state.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/rtsp_lavfi.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- real processes ---------------------------------------------------------

// Segment files of a folder above the stub size.
std::set<std::string> grown_segments(const fs::path& folder) {
    // Returns bare file names, not paths or sizes, so two calls can be compared to see which
    // segments are new. A segment enters the set only once it has outgrown the stub size, so a
    // file that exists but is still small is absent from an early call and shows up in a later
    // one.
    std::set<std::string> out;
    // With an error code the iterator of a folder that cannot be opened is simply at its end. A
    // folder the recorder has not made yet therefore gives an empty set, which is the right
    // starting point before a first capture.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const auto name = e.path().filename().string();
        if (!name.starts_with("seg-") || !name.ends_with(".mp4")) continue;
        // The size is a second look at the disk, and a file may be removed between the listing and
        // this look. Such a file is left out instead of ending the test with an exception.
        std::error_code size_ec;
        const auto size = fs::file_size(e.path(), size_ec);
        // The first size that counts is 4096 bytes: a file of 4095 is still a stub, one of 4096 is
        // in.
        if (!size_ec && size > 4095) out.insert(name);
    }
    return out;
}

// ---- the table ----------------------------------------------------------------

// Which video tool the recorders find.
enum class Tool {
    // The default of a step: whatever tool an earlier step of the row put in place stays. A
    // swapped-in tool therefore lasts until a step names another one, or Real to drop it.
    Keep,
    Real,              // the installed one
    PermissionDenied,  // every capture ends at once with a refused camera
    HangsOnVersion,    // its version check never answers (the check gives up after 10 s)
};

// This text and the next are looked for inside the status detail, not compared with the whole of
// it, so they hold just the part that identifies the state.
const std::string kDebtDetail = "云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出";
const std::string kFuseDetail = "先停下不再自动重试";

// What must hold after a step. An unset member is not checked at all, which differs from an empty
// value: stops left out says nothing about stops, while an empty vector demands that none was
// logged. The log members cover the lines of this step alone, whereas generation and the tick
// counts run on from the start of the row.
struct Expect {
    std::optional<bool> primary;                     // primary_running()
    std::optional<std::vector<std::string>> extras;  // extra_keys()
    std::optional<std::uint64_t> generation;         // primary spawns so far
    std::optional<RecorderState> state;              // the primary handle's status
    std::optional<std::string> detail;               // held by its detail
    std::optional<bool> blocked;                     // blocked_flag()
    std::optional<bool> debt;                        // the primary handle's release debt
    // Folders (under the segments root, "." for the root itself) in which a
    // live capture process writes, waited for; no other folder has one.
    std::optional<std::set<std::string>> capturing;
    // An empty set asks for nothing. The names follow the same rule as capturing: "." is the
    // segments root and "c2" the folder below it. The growth is measured against the files present
    // just before the round, so segments from earlier steps do not satisfy it.
    std::set<std::string> segments;  // folders that get a new grown segment, waited for
    // Stop reasons logged by this step, in order.
    std::optional<std::vector<std::string>> stops;
    // Camera gate lines of this step, as "<local key>=<word>".
    std::optional<std::vector<std::string>> gate_lines;
    // Recorder-state lines of this step, as "<result>|<reason>".
    std::optional<std::vector<std::string>> state_lines;
    std::optional<std::string> readiness;   // a readiness line of this step holds it
    std::optional<std::string> logged;      // a line of this step holds it
    std::optional<std::string> not_logged;  // no line of this step holds it
    // A running total, so a step must count the rounds before it. In the row with two cameras it
    // is 1 after the first round and 3 after the third. A round with the wish unknown adds nothing
    // here but does add to the retrieval count, as the very first step of the table shows with 0
    // and 1.
    std::optional<int> full_ticks;          // full tick steps so far
    std::optional<int> retrieval_ticks;     // retrieval tick steps so far
};

// One step of a row. The order in which its parts take effect is fixed by run_step, whatever the
// order here. The order of the members matters to the table all the same: designated initializers
// must follow it, so moving a member breaks rows that name it together with its neighbours.
struct Step {
    const char* what;
    Tool tool = Tool::Keep;
    // Unset leaves the rows on the handle as an earlier step set them; a set value replaces the
    // whole list. An engaged but empty vector would be a different thing, a cloud that answers
    // with no cameras.
    std::optional<std::vector<CloudCameraRow>> rows;
    // Two levels with two meanings. The outer one tells whether the step touches the wish at all,
    // the inner one is the wish itself. Left out, the wish stays; true or false sets it; an empty
    // std::optional<bool> makes the outer level engaged with nothing inside, which puts the wish
    // back to unknown.
    std::optional<std::optional<bool>> desired;
    std::function<void(DeziZidadoSection&)> edit;  // saved to config.toml
    // Gets the segments root itself, which may not exist at that moment. One row uses this to
    // write a plain file where the folder should be, and later to remove it.
    std::function<void(const fs::path& root)> files;
    // The login stored for camera "c1" (user, password), saved to config.toml.
    std::optional<std::pair<std::string, std::string>> login;
    // Changes no setting and no row, so a restart that follows can come from the live generation
    // alone.
    std::optional<std::string> live_bump;  // a camera id whose live generation moves
    // The supervisor is not told about this kill. The step that uses it expects the same
    // generation and no stop reason, which is how a restart by the recorder is told from one by
    // the supervisor.
    bool kill_primary_capture = false;     // SIGKILL, from outside, to the primary's capture
    // Waited for before the round, while wait_tool_running is waited for after it: the first
    // clears the ground for a later start, the second confirms that the start took place.
    bool wait_tool_gone = false;           // no run of a swapped-in tool is left
    // Before the round: wait until the primary detail holds it (a recorder
    // whose first segment came late shows the frame gate's error until its
    // next look at the folder).
    std::optional<std::string> settle_detail;
    // False makes a step that only waits. Its log checks and state checks still run if it sets
    // any.
    bool round = true;
    bool wait_tool_running = false;  // after the round: a run of the swapped-in tool is alive
    // Rounds again (bounded) until the generation reaches this.
    std::optional<std::uint64_t> rounds_until_generation;
    // Needed where the status is reached by the recorder's own work after the round. State and
    // detail are read a single time in check, so without this wait they could be read too early.
    std::optional<std::string> wait_detail;  // wait until the primary detail holds it
    Expect expect;
};

// One test case. The config function changes the base settings made in start before they are
// saved, and the steps then run in order on one station, so handle values, config edits and
// counters carry over from step to step but not from row to row.
struct Row {
    const char* name;
    std::function<void(DeziZidadoSection&)> config;
    std::vector<Step> steps;
};

// An empty station means the camera is bound to none, which the gate reports as station_not_bound
// even when enabled is true. The table uses that pair to tell gate 1 from gate 2, where the row is
// bound but disabled.
CloudCameraRow row(std::string id, bool enabled, std::optional<std::string> station) {
    return CloudCameraRow{
        .id = std::move(id), .enabled = enabled, .station_id = std::move(station)};
}

// The short form for the plain case: every id enabled and bound to the same station.
// rows_open({"c1", "c2"}) gives two open rows in that order.
std::vector<CloudCameraRow> rows_open(std::initializer_list<const char*> ids) {
    std::vector<CloudCameraRow> out;
    for (auto id : ids) out.push_back(row(id, true, "station-1"));
    return out;
}

// An entry of the camera list on the test pattern, with the same picture size and rate as the base
// settings in start. The key is built from the id, so camera("c2") is known as "cloud:c2", and
// that is the spelling expected in extra_keys() and in the gate lines. Its segments are looked for
// under the plain id, "c2".
LocalCameraEntry camera(const std::string& id) {
    LocalCameraEntry e;
    e.local_key = "cloud:" + id;
    e.camera_id = id;
    e.source_type = "lavfi";
    e.width = 320;
    e.height = 240;
    e.fps = 10;
    return e;
}

// The legacy single camera "c1" on the test pattern.
void legacy_c1(DeziZidadoSection& s) { s.camera_id = "c1"; }

// A device naming this path of the network camera stand-in (started for the
// row; the address is filled in then).
constexpr std::string_view kStandIn = "stand-in:";
const test::RtspLavfi::Login kCameraLogin = test::RtspLavfi::odd_login();

// These three take the texts from the production headers instead of repeating them, so a change of
// wording there does not break the table. The texts written out in the table itself have no such
// link and must be edited by hand.
const std::string kUnknown(kCloudUnknownText);
const std::string kCloudOff(kCloudOffText);
const std::string kNotBound(kStationNotBoundText);

const std::vector<Row>& table() {
    // Built once, on the first call, and handed out by reference. Each row becomes a test with its
    // own sandbox and station, so rows can be added or reordered freely. Steps cannot: a later one
    // relies on the rows, wish, tool, config and generation left by those before it. In the
    // restart row, for example, the generations 1, 2, 3 and 3 stand for the first start, the new
    // frame rate, the live change and a quiet round.
    static const std::vector<Row> rows = {
        {"GateUnknownThenOpenThenUnknown",
         legacy_c1,
         {
             {.what = "the cloud has not answered: nothing starts",
              .rows = rows_open({"c1"}),
              .expect = {.primary = false,
                         .generation = 0,
                         .state = RecorderState::Stopped,
                         .detail = kUnknown,
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{},
                         .gate_lines = std::vector<std::string>{"cloud:c1=record"},
                         .state_lines = std::vector<std::string>{"stopped|binding_not_ready"},
                         .readiness = "desired=None gate=Unknown result=ok reason_code=ready",
                         .full_ticks = 0,
                         .retrieval_ticks = 1}},
             {.what = "the cloud wants recording: the primary records",
              .desired = true,
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .gate_lines = std::vector<std::string>{},
                         .readiness = "gate=Open",
                         .full_ticks = 1}},
             {.what = "a round while recording keeps it",
              .settle_detail = "正在录像",
              .expect = {.primary = true,
                         .generation = 1,
                         .state = RecorderState::Recording,
                         .capturing = std::set<std::string>{"."},
                         .stops = std::vector<std::string>{},
                         .gate_lines = std::vector<std::string>{}}},
             {.what = "the wish is unknown again: a confirmed gate-off stop and a stub sweep",
              .desired = std::optional<bool>{},
              .expect = {.primary = false,
                         .generation = 1,
                         .state = RecorderState::Stopped,
                         .detail = kUnknown,
                         .debt = false,
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"gate_off"},
                         .state_lines = std::vector<std::string>{"stopped|binding_not_ready"},
                         .logged = "停机收尾删除"}},
         }},
        {"CloudOffAndACaptureKilledFromOutside",
         legacy_c1,
         {
             {.what = "the cloud says off",
              .rows = rows_open({"c1"}),
              .desired = false,
              .expect = {.primary = false,
                         .state = RecorderState::Stopped,
                         .detail = kCloudOff,
                         .capturing = std::set<std::string>{},
                         .state_lines = std::vector<std::string>{"stopped|cloud_disabled"},
                         .readiness = "desired=Some(false) gate=CloudOff"}},
             {.what = "the cloud says on",
              .desired = true,
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."}}},
             {.what = "a capture killed from outside is restarted by its recorder, not by a "
                      "new generation",
              .kill_primary_capture = true,
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{}}},
             {.what = "the cloud says off again",
              .desired = false,
              .expect = {.primary = false,
                         .detail = kCloudOff,
                         .debt = false,
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"gate_off"},
                         .state_lines = std::vector<std::string>{"stopped|cloud_disabled"}}},
         }},
        {"PrimaryGateOneAndTwo",
         legacy_c1,
         {
             {.what = "enabled but bound to no station: gate 1",
              .rows = std::vector<CloudCameraRow>{row("c1", true, std::nullopt)},
              .desired = true,
              .expect = {.primary = false,
                         .generation = 0,
                         .state = RecorderState::Stopped,
                         .detail = kNotBound,
                         .capturing = std::set<std::string>{},
                         .gate_lines = std::vector<std::string>{"cloud:c1=station_not_bound"},
                         .state_lines = std::vector<std::string>{"stopped|recorder_not_running"},
                         .full_ticks = 1}},
             {.what = "bound: it records",
              .rows = rows_open({"c1"}),
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .gate_lines = std::vector<std::string>{"cloud:c1=record"}}},
             {.what = "disabled: gate 2 stops the primary, the single camera gets its sweep",
              .rows = std::vector<CloudCameraRow>{row("c1", false, "station-1")},
              .expect = {.primary = false,
                         .generation = 1,
                         .state = RecorderState::Stopped,
                         .detail = kCloudOff,
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"primary_gate_off"},
                         .gate_lines = std::vector<std::string>{"cloud:c1=cloud_disabled"},
                         .logged = "停机收尾删除"}},
         }},
        {"LegacyCameraWithoutAnId",
         [](DeziZidadoSection& s) { s.device = "test-pattern"; },
         {
             {.what = "no cloud id: not bound, gate 2, nothing starts",
              .rows = rows_open({"c1"}),
              .desired = true,
              .expect = {.primary = false,
                         .generation = 0,
                         .state = RecorderState::Stopped,
                         .detail = kCloudOff,
                         .capturing = std::set<std::string>{},
                         .gate_lines = std::vector<std::string>{"legacy-unbound=not_bound"}}},
             {.what = "the same word again logs no second gate line",
              .expect = {.primary = false,
                         .generation = 0,
                         .gate_lines = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{}}},
         }},
        {"NoCamera",
         [](DeziZidadoSection& s) { s.source_type = "uvc"; },
         {
             {.what = "no effective camera: the recorder runs on the plain section",
              .rows = rows_open({"c1"}),
              .desired = true,
              .wait_detail = "没有发现可用的 USB 摄像头",
              .expect = {.primary = true,
                         .generation = 1,
                         .state = RecorderState::NoCamera,
                         .capturing = std::set<std::string>{},
                         .gate_lines = std::vector<std::string>{}}},
             {.what = "it keeps running; the state line tells no_camera",
              .expect = {.primary = true,
                         .generation = 1,
                         .stops = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{"no_camera|no_camera"}}},
         }},
        {"MultiCameraWithTheFirstGatedOff",
         [](DeziZidadoSection& s) { s.cameras = {camera("c1"), camera("c2")}; },
         {
             {.what = "the first camera is disabled: only the second records",
              .rows = std::vector<CloudCameraRow>{row("c1", false, "station-1"),
                                                  row("c2", true, "station-1")},
              .desired = true,
              .expect = {.primary = false,
                         .extras = std::vector<std::string>{"cloud:c2"},
                         .generation = 0,
                         .detail = kCloudOff,
                         .capturing = std::set<std::string>{"c2"},
                         .segments = {"c2"},
                         .gate_lines = std::vector<std::string>{"cloud:c1=cloud_disabled",
                                                                "cloud:c2=record"},
                         .full_ticks = 1}},
             {.what = "the first camera opens: both record",
              .rows = rows_open({"c1", "c2"}),
              .expect = {.primary = true,
                         .extras = std::vector<std::string>{"cloud:c2"},
                         .generation = 1,
                         .capturing = std::set<std::string>{"c1", "c2"},
                         .segments = {"c1"},
                         .stops = std::vector<std::string>{}}},
             {.what = "the first camera closes again: the second keeps recording, no sweep",
              .rows = std::vector<CloudCameraRow>{row("c1", false, "station-1"),
                                                  row("c2", true, "station-1")},
              .expect = {.primary = false,
                         .extras = std::vector<std::string>{"cloud:c2"},
                         .detail = kCloudOff,
                         .capturing = std::set<std::string>{"c2"},
                         .segments = {"c2"},
                         .stops = std::vector<std::string>{"primary_gate_off"},
                         .not_logged = "停机收尾删除",
                         .full_ticks = 3}},
             {.what = "the second camera's settings change: it restarts",
              .edit = [](DeziZidadoSection& s) { s.cameras[1].fps = 5; },
              .expect = {.extras = std::vector<std::string>{"cloud:c2"},
                         .capturing = std::set<std::string>{"c2"},
                         .segments = {"c2"},
                         .stops = std::vector<std::string>{"child_restart"}}},
             {.what = "the second camera is disabled",
              .rows = std::vector<CloudCameraRow>{row("c1", false, "station-1"),
                                                  row("c2", false, "station-1")},
              .expect = {.primary = false,
                         .extras = std::vector<std::string>{},
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"child_gate_off"}}},
             {.what = "it is enabled again",
              .rows = std::vector<CloudCameraRow>{row("c1", false, "station-1"),
                                                  row("c2", true, "station-1")},
              .expect = {.extras = std::vector<std::string>{"cloud:c2"},
                         .capturing = std::set<std::string>{"c2"},
                         .stops = std::vector<std::string>{}}},
             {.what = "it leaves the camera list",
              .edit = [](DeziZidadoSection& s) { s.cameras.pop_back(); },
              .expect = {.extras = std::vector<std::string>{},
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"child_gone"}}},
         }},
        {"RestartsOnAFingerprintAndALiveGenerationChange",
         legacy_c1,
         {
             {.what = "it records",
              .rows = rows_open({"c1"}),
              .desired = true,
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."}}},
             {.what = "the frame rate changes: a new generation",
              .edit = [](DeziZidadoSection& s) { s.fps = 5; },
              .expect = {.primary = true,
                         .generation = 2,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{"fingerprint_restart"}}},
             {.what = "the camera's live generation moves: a new generation",
              .live_bump = "c1",
              .expect = {.primary = true,
                         .generation = 3,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{"fingerprint_restart"}}},
             {.what = "nothing changes: it stays",
              .expect = {.primary = true,
                         .generation = 3,
                         .capturing = std::set<std::string>{"."},
                         .stops = std::vector<std::string>{}}},
         }},
        {"ANetworkCameraRestartsWhenItsLoginChanges",
         [](DeziZidadoSection& s) {
             s.camera_id = "c1";
             s.source_type = "rtsp";
             s.device = std::string(kStandIn) + "/ch2";
         },
         {
             {.what = "it records with the stored login",
              .rows = rows_open({"c1"}),
              .desired = true,
              .login = std::pair{kCameraLogin.user, kCameraLogin.password},
              .expect = {.primary = true,
                         .generation = 1,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .not_logged = kCameraLogin.password}},
             {.what = "a round later it records",
              .settle_detail = "正在录像",
              .expect = {.primary = true,
                         .generation = 1,
                         .state = RecorderState::Recording,
                         .detail = "正在录像（摄像头端画质）",
                         .stops = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{"recording|ok"}}},
             {.what = "another password: a new generation, refused by the camera",
              .login = std::pair{kCameraLogin.user, std::string("wrong pw")},
              .wait_detail = "录像进程意外退出",
              .expect = {.primary = true,
                         .generation = 2,
                         .stops = std::vector<std::string>{"fingerprint_restart"},
                         .not_logged = "wrong pw"}},
             {.what = "the right password again: a new generation records",
              .login = std::pair{kCameraLogin.user, kCameraLogin.password},
              .expect = {.primary = true,
                         .generation = 3,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{"fingerprint_restart"},
                         .not_logged = kCameraLogin.password}},
         }},
        {"AFusedPrimaryIsHeldUntilItsSectionChanges",
         legacy_c1,
         {
             {.what = "every capture is refused: the recorder trips its fuse and ends",
              .tool = Tool::PermissionDenied,
              .rows = rows_open({"c1"}),
              .desired = true,
              .wait_detail = kFuseDetail,
              .expect = {.primary = true, .generation = 1, .state = RecorderState::Error}},
             {.what = "the latch holds: no restart",
              .expect = {.primary = true,
                         .generation = 1,
                         .state = RecorderState::Error,
                         .detail = kFuseDetail,
                         .blocked = true,
                         .stops = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{"error|recorder_blocked"}}},
             {.what = "still held a round later",
              .expect = {.primary = true,
                         .generation = 1,
                         .blocked = true,
                         .stops = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{}}},
             {.what = "the section changes: a new generation records",
              .tool = Tool::Real,
              .edit = [](DeziZidadoSection& s) { s.fps = 5; },
              .expect = {.primary = true,
                         .generation = 2,
                         .blocked = false,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{"fingerprint_restart"}}},
         }},
        {"AnEndedTaskIsRestartedAsANewGeneration",
         legacy_c1,
         {
             {.what = "the segments folder cannot be made: the recorder ends",
              .rows = rows_open({"c1"}),
              .desired = true,
              .files = [](const fs::path& root) { test::write_all(root, "not a folder"); },
              .wait_detail = "片段目录创建失败",
              .expect = {.primary = true,
                         .generation = 1,
                         .state = RecorderState::Error,
                         .capturing = std::set<std::string>{}}},
             {.what = "the folder can be made again: the ended task is replaced",
              .files = [](const fs::path& root) { fs::remove(root); },
              .rounds_until_generation = 2,
              .expect = {.primary = true,
                         .generation = 2,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."},
                         .stops = std::vector<std::string>{"fingerprint_restart"}}},
         }},
        {"ADebtTurnsTheStatusToTheReleaseError",
         legacy_c1,
         {
             {.what = "the recorder hangs in its tool check",
              .tool = Tool::HangsOnVersion,
              .rows = rows_open({"c1"}),
              .desired = true,
              .wait_tool_running = true,
              .expect = {.primary = true, .generation = 1}},
             {.what = "the gate closes: the task does not end in time, a debt is noted",
              .desired = false,
              .expect = {.primary = false,
                         .state = RecorderState::Error,
                         .detail = "（子因：task_stop_timeout，采集进程 pid 未知",
                         .debt = true,
                         .stops = std::vector<std::string>{"gate_off"},
                         .state_lines = std::vector<std::string>{"error|camera_release_failed"},
                         .logged = "跳过停机残段清扫"}},
             {.what = "the debt stays; the line is not repeated",
              .expect = {.state = RecorderState::Error,
                         .detail = kDebtDetail,
                         .debt = true,
                         .stops = std::vector<std::string>{},
                         .state_lines = std::vector<std::string>{}}},
             {.what = "the hung check is given up", .wait_tool_gone = true, .round = false},
             {.what = "the installed tool and the gate open: a new generation records",
              .tool = Tool::Real,
              .desired = true,
              .expect = {.primary = true,
                         .generation = 2,
                         .debt = true,
                         .capturing = std::set<std::string>{"."},
                         .segments = {"."}}},
             {.what = "a confirmed stop settles the debt",
              .desired = false,
              .expect = {.primary = false,
                         .state = RecorderState::Stopped,
                         .detail = kCloudOff,
                         .debt = false,
                         .capturing = std::set<std::string>{},
                         .stops = std::vector<std::string>{"gate_off"},
                         .state_lines = std::vector<std::string>{"stopped|cloud_disabled"}}},
         }},
    };
    return rows;
}

// Found by GoogleTest through the namespace of Row. Without it a failing case would be described
// by a dump of the object's bytes, because the functions inside a Row cannot be printed.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// ---- the driver ----------------------------------------------------------------

class SupervisorStation : public test::SandboxTest, public ::testing::WithParamInterface<Row> {
protected:
    // The registry of capture pids belongs to the process, not to a fixture, so entries left by an
    // earlier test in the same binary are dropped before this one starts.
    void SetUp() override {
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
        fs::create_directories(config_dir());
        // Looked up before a step can set its override, because the hanging tool needs the path of
        // the real one to pass other calls on to it. An empty result is not a failure yet;
        // Scenario turns it into one with a clear message.
        real_tool_ = resolve_ffmpeg_program_verified();
        tools_ = home() / "tools";
        fs::create_directories(tools_);
        // Only named here, not created. The recorder has to make the folder itself, and one row
        // depends on the path being free so that it can put a file there.
        root_ = home() / "segs";
    }
    void TearDown() override {
        // The supervisor's own way out: the gate closes and every recorder
        // is stopped through the confirmed stop.
        if (supervisor_) {
            // The closed gate does nothing by itself. The round that follows acts on it and stops
            // the recorders; only then is the supervisor destroyed. Without the round, a row that
            // ends while recording would go into destruction with its captures still running.
            state_->dezizidado_handle->set_cloud_desired(false);
            supervisor_->round();
            supervisor_.reset();
        }
        // Both the segments root and the swapped-in tools lie below the sandbox home, so this one
        // path finds captures as well as hung tool checks, and no process of another test with
        // another home.
        const std::string mine = home().string();
        const bool none_left =
            test::eventually([&] { return test::live_processes_naming(mine).empty(); },
                             std::chrono::seconds(30), 100ms);
        // An EXPECT and not an ASSERT, so that a leftover child is reported and the clean-up below
        // still runs. The kill then keeps it from living on into the next test.
        EXPECT_TRUE(none_left) << "a child of this test outlived it";
        for (const auto& p : test::live_processes_naming(mine)) ::kill(p.pid, SIGKILL);
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
        // Put back after the supervisor is gone, so the tool does not change under a recorder that
        // is still being stopped.
        tool_env_.reset();
    }

    // Builds the station in a fixed order: base settings, the row's own changes, the network
    // camera if the row wants one, the file on disk, the state, the supervisor. An ASSERT in here
    // leaves this function alone and not the test, and supervisor_ is then still null, which is
    // what Scenario checks next.
    void start(const Row& r) {
        HubConfig cfg;
        cfg.hub.token_hash = "hash";
        // Addressable and ready; the steps that would talk to it are quiet.
        cfg.cloud.enabled = true;
        // A loopback address, so that nothing leaves the machine even if a step that was not
        // replaced tried to connect.
        cfg.cloud.supabase_url = "http://127.0.0.1:9";
        cfg.cloud.supabase_anon_key = "anon";
        cfg.cloud.organization_id = "org-1";
        cfg.cloud.hub_row_id = "hub-row-1";
        auto& s = cfg.dezizidado;
        s.enabled = true;
        s.source_type = "lavfi";
        s.width = 320;
        s.height = 240;
        s.fps = 10;
        // Short segments let new files appear quickly, well within the 60 seconds a step is ready
        // to wait for one.
        s.segment_seconds = 2;
        s.segments_dir = root_.string();
        // Runs last, so a row can override any of the values above. The NoCamera row, for
        // instance, replaces "lavfi" with "uvc".
        r.config(s);
        if (s.device.starts_with(kStandIn)) {
            // Started before the save, because the config must carry the final address. A row
            // without the placeholder device leaves camera_ empty and starts no server.
            camera_.emplace(kCameraLogin);
            ASSERT_TRUE(camera_->ready()) << "the network camera stand-in did not start";
            s.device = camera_->address(s.device.substr(kStandIn.size()));
        }
        // Must come before the next line, which moves cfg away. From here on the disk and the
        // state hold the same settings.
        ASSERT_TRUE(cfg.save()) << "config.toml in the sandbox";
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", system_clock());

        // Starts from the station's full wiring and replaces single members. A dependency that the
        // station gains later is thus real in this test until it is replaced here.
        SupervisorDeps deps = station_supervisor_deps(pv_station(state_));
        // Returns at once instead of running until the stop token is set.
        deps.start_live_manager = [](std::stop_token) {};
        // Counts the calls, which lets a step state whether a round ran the full or the retrieval
        // step. The lambdas hold this, so the supervisor must be gone before the fixture; TearDown
        // resets it.
        deps.full_tick_step = [this](const CloudRoundInput&) { ++full_ticks_; };
        deps.retrieval_tick_step = [this](const CloudRoundInput&) { ++retrieval_ticks_; };
        deps.full_tick_end = [] {};
        deps.beacon_status_write = [](const CloudRoundInput&) {};
        supervisor_ = std::make_unique<RecordingSupervisor>(state_->dezizidado_handle, deps);
        // Needed before the first round. Lines logged up to here come before the mark of the first
        // step and are not part of its checks.
        supervisor_->start_up();
    }

    // "." is turned into the root itself and any other name into a folder below it. capturing()
    // makes the same translation backwards, so the names in the table mean the same in both
    // checks.
    fs::path folder(const std::string& name) const { return name == "." ? root_ : root_ / name; }

    // The folders in which a live capture process writes its segments.
    std::set<std::string> capturing() const {
        // Reads the argument lists of live processes instead of asking the supervisor, so it shows
        // what really runs. Being a set, it names a folder once even if two processes write into
        // it.
        std::set<std::string> out;
        for (const auto& p : test::live_processes_naming(root_.string())) {
            for (const auto& arg : p.argv) {
                // The capture's output pattern; a preview cut reads a named segment.
                if (arg.find("/seg-%") == std::string::npos) continue;
                // A pattern "<root>/c2/seg-%..." has the parent "<root>/c2" and gives "c2"; one
                // directly below the root gives ".".
                const auto dir = fs::path(arg).parent_path();
                out.insert(dir == root_ ? "." : dir.lexically_relative(root_).string());
            }
        }
        return out;
    }

    void use_tool(Tool tool) {
        if (tool == Tool::Keep) return;
        // The old override is dropped in every case but Keep. For Real that is the whole job; for
        // the other two it puts the environment back before a new override is set, so that
        // overrides do not pile up.
        tool_env_.reset();
        if (tool == Tool::Real) return;
        ASSERT_TRUE(real_tool_);
        if (tool == Tool::PermissionDenied) {
            // The version check succeeds, so the tool counts as usable and the refusal comes from
            // the capture itself. Any other call prints the message on stderr and exits with 1,
            // which is what leads the recorder to its fuse.
            fake_tool_ = test::make_fake_tool(tools_, "ffmpeg-denied",
                                              "case \"$1\" in -version) exit 0;; esac\n"
                                              "echo '[video4linux2] Permission denied' >&2\n"
                                              "exit 1\n");
        } else {
            // Only the version check hangs; other calls are handed to the installed tool. The
            // sleep of 60 seconds is far longer than the 10 the check allows, so the check can end
            // only by giving up. The quotes keep a path with spaces in one piece.
            fake_tool_ =
                test::make_fake_tool(tools_, "ffmpeg-hangs",
                                     "case \"$1\" in -version) sleep 60; exit 0;; esac\nexec '" +
                                         real_tool_->string() + "' \"$@\"\n");
        }
        // fake_tool_ keeps the path after the override is gone, since the waits in run_step search
        // for processes by it.
        tool_env_.emplace("TREVOLAN_FFMPEG", fake_tool_.string());
    }

    void save_config(const std::function<void(DeziZidadoSection&)>& edit) {
        // One edit serves both sides: it changes the config in the running state, and the returned
        // copy, taken after the edit, goes to disk. The supervisor sees the change at its next
        // round.
        const HubConfig copy = state_->config.write([&](HubConfig& c) {
            edit(c.dezizidado);
            return c;
        });
        ASSERT_TRUE(copy.save());
    }

    void kill_primary_capture() {
        // The pid is kept, because after the kill the handle may name the replacement already.
        const auto pid = state_->dezizidado_handle->capture_pid();
        ASSERT_TRUE(pid) << "no capture to kill";
        // The kill must succeed: a process that had already ended would make the step prove
        // nothing about a restart.
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        // Gone (or a zombie its recorder has not reaped yet) before the next look.
        EXPECT_TRUE(test::eventually(
            [&] {
                // Looks for this one pid and not for an empty list, since the recorder may have
                // started the next capture in the meantime. Once it is gone, a capture found by a
                // later check is a new one.
                for (const auto& p : test::live_processes_naming(root_.string()))
                    if (p.pid == static_cast<pid_t>(*pid)) return false;
                return true;
            },
            std::chrono::seconds(10), 100ms));
    }

    // Carries out a step in a fixed order: first the inputs, then the waits that must precede the
    // round, then the round, then the waits for its effects and the checks. All inputs are in
    // place before the round, so it meets them together and not one by one.
    void run_step(const Step& st, std::size_t first_line) {
        auto& h = *state_->dezizidado_handle;
        // Comes first so that a recorder started by the round of this step already finds the
        // chosen tool.
        use_tool(st.tool);
        // Rows and wish are set only when the step names them. In the gate 1 and gate 2 row the
        // wish is set once, in the first step, and still holds in the other two.
        if (st.rows) h.set_cloud_rows(*st.rows);
        if (st.desired) h.set_cloud_desired(*st.desired);
        if (st.edit) save_config(st.edit);
        if (st.login) {
            const HubConfig copy = state_->config.write([&](HubConfig& c) {
                // The camera id is fixed, so a login step works only in a row whose camera is
                // "c1". As in save_config, the state is changed first and the same copy is written
                // to disk.
                c.set_rtsp_secret("c1", st.login->first, st.login->second);
                return c;
            });
            ASSERT_TRUE(copy.save());
        }
        if (st.files) st.files(root_);
        // Both moves happen before the round, which looks once and so answers with a single new
        // generation: 2 becomes 3 in the row that uses this.
        if (st.live_bump) {
            // Armed and disarmed: the counter moves twice, no fork stays.
            h.set_fork_armed(*st.live_bump, true);
            h.set_fork_armed(*st.live_bump, false);
        }
        if (st.kill_primary_capture) kill_primary_capture();
        if (st.wait_tool_gone) {
            // The script would sleep 60 seconds, and this wait ends after 40. It therefore passes
            // when the check gives up on the tool and not when the tool finishes by itself.
            const auto tool = fake_tool_.string();
            EXPECT_TRUE(test::eventually([&] { return test::live_processes_naming(tool).empty(); },
                                         std::chrono::seconds(40), 100ms));
        }

        // Must come before the round, because the round logs the recorder state it finds. Rounding
        // too early would log the passing error instead of the recording that the step expects.
        if (st.settle_detail) {
            EXPECT_TRUE(test::eventually(
                [&] { return h.status().detail.find(*st.settle_detail) != std::string::npos; },
                std::chrono::seconds(60), 100ms))
                << "detail now: " << h.status().detail;
        }

        // Taken after the inputs and directly before the round. If a folder holds segment A here
        // and A and B later, B is the proof that something was recorded. A file that was still a
        // stub at this point is not in the set and counts as new once it has grown.
        std::map<std::string, std::set<std::string>> before;
        for (const auto& f : st.expect.segments) before[f] = grown_segments(folder(f));

        // The round runs to its end here, so what the supervisor does within it, such as a
        // confirmed stop, is finished when the waits below begin.
        if (st.round) supervisor_->round();
        // For a replacement that may need more than one round. At most 100 further rounds run with
        // 200 ms between them, about 20 seconds plus the rounds themselves. Running out is not
        // reported here; the step's expected generation catches it. The extra rounds also raise
        // the tick counts, so such a step should not expect exact ones.
        if (st.rounds_until_generation) {
            for (int i = 0; i < 100 && supervisor_->generation() < *st.rounds_until_generation;
                 ++i) {
                std::this_thread::sleep_for(200ms);
                supervisor_->round();
            }
        }
        // Proves that the recorder is really inside the hanging check. Without it the next step
        // could close the gate before the tool was started, and the stop would not run into its
        // time limit.
        if (st.wait_tool_running) {
            const auto tool = fake_tool_.string();
            EXPECT_TRUE(test::eventually([&] { return !test::live_processes_naming(tool).empty(); },
                                         std::chrono::seconds(30), 100ms));
        }
        // The longest wait of the driver, since the recorder may have to go through several failed
        // captures before the text appears. On failure the detail at that moment is printed.
        if (st.wait_detail) {
            EXPECT_TRUE(test::eventually(
                [&] { return h.status().detail.find(*st.wait_detail) != std::string::npos; },
                std::chrono::seconds(120), 100ms))
                << "detail now: " << h.status().detail;
        }
        // Runs before the waits for new segments, so the log is read as it stands right after the
        // round and its waits. Lines that appear during the segment waits fall before the next
        // step's mark and belong to no step's checks.
        check(st.expect, first_line);
        // What the step waited for above is checked once it happened.
        for (const auto& [f, old] : before) {
            // Folders are waited for one after the other, each with its own 60 seconds, so a
            // failure names the folder that stayed empty.
            const bool grown = test::eventually(
                [&] {
                    const auto now = grown_segments(folder(f));
                    return std::any_of(now.begin(), now.end(),
                                       [&](const auto& n) { return !old.contains(n); });
                },
                std::chrono::seconds(60), 100ms);
            EXPECT_TRUE(grown) << "no new segment in " << f;
        }
    }

    // The capture processes are waited for; everything after them is read once. That order gives
    // the recorders time to start or go away before the state and the log are looked at. The
    // checks are EXPECTs, so one run reports all the mismatches of a step.
    void check(const Expect& e, std::size_t first_line) {
        auto& h = *state_->dezizidado_handle;
        if (e.capturing) {
            // The result is dropped on purpose: the comparison below looks again and, on failure,
            // prints both sets instead of a bare false.
            test::eventually([&] { return capturing() == *e.capturing; }, std::chrono::seconds(60),
                             100ms);
            EXPECT_EQ(capturing(), *e.capturing) << "capturing folders";
        }
        if (e.primary) {
            EXPECT_EQ(supervisor_->primary_running(), *e.primary);
        }
        if (e.extras) {
            EXPECT_EQ(supervisor_->extra_keys(), *e.extras);
        }
        if (e.generation) {
            EXPECT_EQ(supervisor_->generation(), *e.generation);
        }
        // One snapshot for state and detail. Two separate reads could pair the state of one moment
        // with the text of another.
        const auto status = h.status();
        if (e.state) {
            EXPECT_EQ(status.state, *e.state)
                << recorder_state_word(status.state) << ": " << status.detail;
        }
        if (e.detail) {
            EXPECT_NE(status.detail.find(*e.detail), std::string::npos) << status.detail;
        }
        if (e.blocked) {
            EXPECT_EQ(h.blocked_flag(), *e.blocked);
        }
        if (e.debt) {
            // Only whether a debt exists is compared; what it says is checked through the detail
            // text.
            EXPECT_EQ(h.release_debt().has_value(), *e.debt);
        }
        if (e.full_ticks) {
            EXPECT_EQ(full_ticks_, *e.full_ticks);
        }
        if (e.retrieval_ticks) {
            EXPECT_EQ(retrieval_ticks_, *e.retrieval_ticks);
        }

        const auto all = logs_.lines();
        // Keeps only the lines from this step's mark on. The clamp keeps the start inside the
        // list, so a mark beyond the end gives an empty range instead of an invalid iterator.
        const std::vector<std::string> lines(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(first_line, all.size())), all.end());
        const auto field = [](const std::string& line, const std::string& key) {
            // The leading space makes the key match as a whole word, so "result" is not found
            // inside a longer key that ends in it.
            const auto at = line.find(" " + key + "=");
            if (at == std::string::npos) return std::string();
            // Steps over the space, the key and the equals sign. For " result=record" that is 6 +
            // 2 = 8, the position of the "r" of "record".
            const auto from = at + key.size() + 2;
            // A value ends at the next space. For the last value on a line there is none; the
            // count is then huge and substr cuts it at the end of the line.
            return line.substr(from, line.find(' ', from) - from);
        };
        std::vector<std::string> stops, gates, states;
        // The first two must be proved by a line and start as false; not_logged holds until a line
        // disproves it.
        bool readiness = false, logged = false, not_logged = true;
        for (const auto& l : lines) {
            // A release line without the mark below is passed over, so it adds no empty entry to
            // the stop reasons.
            if (l.find("[chain] step=camera_release") != std::string::npos) {
                const std::string mark = "确证（ctx=";
                const auto at = l.find(mark);
                if (at != std::string::npos) {
                    // The size is in bytes, like the position from find, so the non-ASCII
                    // characters of the mark do not shift the result.
                    const auto from = at + mark.size();
                    // A reason is made of lower-case letters and underscores and ends at the first
                    // byte of anything else. From "ctx=gate_off）" this takes "gate_off". A reason
                    // with a digit or a capital would be cut short, so the set must grow with such
                    // a name.
                    const auto end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", from);
                    stops.push_back(l.substr(from, end - from));
                }
            }
            // A line with local_key=cloud:c1 and result=record becomes "cloud:c1=record". A
            // missing field leaves its side empty, which then shows up as a mismatch.
            if (l.find("pv-chain step=camera_gate") != std::string::npos)
                gates.push_back(field(l, "local_key") + "=" + field(l, "result"));
            if (l.find("[chain] step=recorder_state") != std::string::npos)
                states.push_back(field(l, "result") + "|" + field(l, "reason"));
            // The step mark and the expected text must be on the same line; the text in some other
            // line is not enough.
            if (e.readiness && l.find("pv-chain step=readiness") != std::string::npos &&
                l.find(*e.readiness) != std::string::npos)
                readiness = true;
            // These two search every line of the step, whatever its kind. For the passwords that
            // is the point: they must not appear in any line down to debug level.
            if (e.logged && l.find(*e.logged) != std::string::npos) logged = true;
            if (e.not_logged && l.find(*e.not_logged) != std::string::npos) not_logged = false;
        }
        // Compares whole lists, so order and number count. A stop logged twice fails just like a
        // missing one, which is how the table shows that a held state is not logged again.
        if (e.stops) {
            EXPECT_EQ(stops, *e.stops) << "stop reasons";
        }
        if (e.gate_lines) {
            EXPECT_EQ(gates, *e.gate_lines) << "gate lines";
        }
        if (e.state_lines) {
            EXPECT_EQ(states, *e.state_lines) << "recorder-state lines";
        }
        if (e.readiness) {
            EXPECT_TRUE(readiness) << *e.readiness;
        }
        if (e.logged) {
            EXPECT_TRUE(logged) << *e.logged;
        }
        if (e.not_logged) {
            EXPECT_TRUE(not_logged) << *e.not_logged;
        }
    }

    // Declared first, so it is made before the other members and destroyed after them, and lines
    // from the set-up and the shutdown still have somewhere to go. Debug level is needed for the
    // full set of lines.
    test::LogCapture logs_{spdlog::level::debug};
    std::optional<fs::path> real_tool_;
    fs::path tools_;
    fs::path root_;
    fs::path fake_tool_;
    // Engaged only while a swapped-in tool is in force; resetting it ends the override.
    std::optional<test::ScopedEnv> tool_env_;
    std::shared_ptr<HubState> state_;
    // Declared after state_, so it would be destroyed before the state whose handle it works on,
    // even if TearDown had not reset it.
    std::unique_ptr<RecordingSupervisor> supervisor_;
    std::optional<test::RtspLavfi> camera_;
    // Not set back between steps, so the table states totals for the row.
    int full_ticks_ = 0;
    int retrieval_ticks_ = 0;
};

TEST_P(SupervisorStation, Scenario) {
    const Row& r = GetParam();
    // Fails rather than skips: without the tool no row could prove anything about real captures.
    // Checked before start, so no station is built in vain.
    ASSERT_TRUE(real_tool_) << "the video tool is not installed";
    start(r);
    // Catches an ASSERT that failed inside start, which returned from that function only.
    ASSERT_TRUE(supervisor_);
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << r.steps[i].what);
        // The mark is taken before the step touches anything, so lines caused by its inputs belong
        // to it as well as those of its round.
        const std::size_t first_line = logs_.lines().size();
        run_step(r.steps[i], first_line);
        // A fatal failure in a helper returns from that helper alone, so it has to be asked for
        // here. Later steps build on this one and would only add misleading failures. After a
        // plain EXPECT failure the row goes on.
        if (HasFatalFailure()) return;
    }
}

// The row's name becomes part of the test name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SupervisorStation, ::testing::ValuesIn(table()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plenwarth
