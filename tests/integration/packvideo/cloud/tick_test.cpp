// The packing-video cloud tick, its status rows and fetch sessions against
// the fake back end over HTTPS, on segment files written with set sizes and
// times, and the supervisor's status beacon on a task of its own.
#include "packvideo/cloud/tick.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time.hpp"
#include "fakecloud/fake_pack_video.hpp"
#include "fakecloud/fake_pv_keyframes.hpp"
#include "packvideo/cloud/fetch_sessions.hpp"
#include "packvideo/cloud/status_rows.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/module_report.hpp"
#include "packvideo/dezizidado/supervisor.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "packvideo/local_play.hpp"
#include "support/core/child_stop.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/pv_tick_fixture.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePackVideo;

using test::write_segment;

// Names and states are plain strings taken by value and moved in. The tests pair a local key such
// as "cloud:c1" with the bare camera id "c1", and it is the bare id that ends up in the camera_id
// column.
CameraRuntimeStatus camera_status(std::string key, std::string id, std::string state) {
    CameraRuntimeStatus s;
    s.local_key = std::move(key);
    s.camera_id = std::move(id);
    s.state = std::move(state);
    return s;
}

// clock_, fake_, pv_, log_, handle_, section_, root(), sync() and tick() are not declared here, so
// they come from the base fixture. Time in most of these tests is moved by hand through clock_,
// while request delays in the fake back end pass in real time.
class CloudTick : public test::PvTickTest {
protected:
    // The reset takes no object, so what it clears outlives any one fixture. Without it, a camera
    // warning already given in one test could be held back in the next one run by the same
    // process.
    CloudTick() { reset_camera_row_warnings_for_testing(); }

    // "METHOD table" of every request to the data service, in order.
    std::vector<std::string> table_calls() const {
        std::vector<std::string> out;
        // "/rest/v1/" is nine characters long, so substr(9) leaves the bare table name: a POST to
        // /rest/v1/pack_video_segments becomes "POST pack_video_segments". The query is not part
        // of path; tests that check it read target instead.
        for (const auto& r : fake_.requests())
            if (r.path.starts_with("/rest/v1/")) out.push_back(r.method + " " + r.path.substr(9));
        return out;
    }
};

// With no segment on disk the catalogue upload is skipped altogether, yet both status tables are
// written and both reads go out. That keeps the hub's row current even when nothing has been
// recorded.
TEST_F(CloudTick, AnEmptyFolderStillWritesEveryRow) {
    handle_->set_camera_statuses({camera_status("cloud:c1", "c1", "stopped")});
    tick();
    EXPECT_EQ(table_calls(), (std::vector<std::string>{
                                 "POST pack_hub_recorder_status", "POST pack_hub_camera_status",
                                 "GET pack_video_fetch_requests", "GET pack_video_keyframes"}));
    const auto rows = pv_.recorder_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["hub_id"], "hub-1");
    EXPECT_EQ(rows[0]["organization_id"], "org-1");
    EXPECT_EQ(rows[0]["pending_segments"], 0);
    EXPECT_TRUE(rows[0]["last_segment_at"].is_null());
    // The overlay pairs an optional reason code with the pending count. Here the recorder is not
    // running, so there is a reason even though nothing waits for upload.
    EXPECT_EQ(handle_->report_overlay(),
              std::pair(std::optional<std::string>("recorder_not_running"), std::uint64_t{0}));
    const auto req = pv_.requests_to(FakePackVideo::kRecorderStatus).at(0);
    EXPECT_EQ(req.target, "/rest/v1/pack_hub_recorder_status?on_conflict=hub_id");
    EXPECT_TRUE(req.json().is_object()) << "the recorder row is one object";
    // Together with on_conflict in the URL, merge-duplicates makes the POST an upsert: a second
    // tick updates the row with the same hub_id and adds none. The camera table needs hub_id and
    // camera_id together as its key.
    EXPECT_EQ(req.header("prefer"), "resolution=merge-duplicates,return=representation");
    const auto cam = pv_.requests_to(FakePackVideo::kCameraStatus).at(0);
    EXPECT_EQ(cam.target, "/rest/v1/pack_hub_camera_status?on_conflict=hub_id,camera_id");
    EXPECT_TRUE(cam.json().is_array());
    EXPECT_EQ(cam.json().size(), 1u);
    // Comparing the full list of matching lines, not a count, proves both the exact wording and
    // that one tick writes one such line.
    EXPECT_EQ(log_.matching("step=tick"),
              std::vector<std::string>{
                  "info pv-chain step=tick org_id=org-1 hub_row_id=hub-1 registered=0 pending=0 "
                  "status_write=true result=ok reason_code=ok"});
}

// Faults are set on the segment upload, both status tables and the session PATCH, and no count
// limits them, so retries within the tick fail as well. The call list then shows that a failed
// step neither ends the tick nor changes the order of the later steps.
TEST_F(CloudTick, EveryStepRunsInOrderDespiteFailures) {
    const auto now = clock_->now();
    // write_segment takes the start time, the size in bytes and the last write time. These two
    // segments follow each other without a gap, from 150 s to 90 s ago and from 90 s to 30 s ago.
    write_segment(root(), now - 150s, 6000, now - 90s);
    write_segment(root(), now - 90s, 6000, now - 30s);
    handle_->set_camera_statuses(
        {camera_status("cloud:c1", "c1", "stopped"), camera_status("cloud:c2", "c2", "stopped")});
    fake_.set_fault(test::FakePvSegments::kUpsertRoute,
                    {.status = 500, .body = std::string("cat")});
    fake_.set_fault(FakePackVideo::kRecorderRoute, {.status = 503, .body = std::string("down")});
    fake_.set_fault(FakePackVideo::kCameraRoute, {.status = 500, .body = std::string("boom")});
    pv_.put_fetch_requests(json::array(
        {FakePackVideo::fetch_row("f1", "hub-1", "active", "2027-01-15T07:00:00+00:00")}));
    fake_.set_fault(FakePackVideo::kFetchPatchRoute, {.status = 500, .body = std::string("no")});
    tick();
    // The doubled POSTs have different causes. The recorder row is sent in full and then again
    // with fewer fields, while the camera table gets one request for each of the two cameras.
    EXPECT_EQ(table_calls(), (std::vector<std::string>{
                                 "POST pack_video_segments", "GET pack_video_segments",
                                 "POST pack_hub_recorder_status", "POST pack_hub_recorder_status",
                                 "POST pack_hub_camera_status", "POST pack_hub_camera_status",
                                 "GET pack_video_fetch_requests", "PATCH pack_video_fetch_requests",
                                 "GET pack_video_keyframes"}));
    // The first 503 is reported as a fallback to the older field set, and the second, on the
    // reduced row, as the sync failure checked next. Both warnings are needed to tell a partial
    // success from a lost write.
    EXPECT_EQ(
        log_.count("状态行全字段写入失败（Supabase 503 Service Unavailable: down），降级旧字段集"
                   "重试（reason/pending 暂不上报，migration 891 应用后自动恢复）"),
        1u);
    EXPECT_EQ(log_.count("warning dezizidado: 录像机状态同步失败（下轮重试）：Supabase 503 "
                         "Service Unavailable: down"),
              1u);
    EXPECT_EQ(log_.count("片段清单同步失败（分组 camera_id=，2 行被拒，下轮重试）reason_code="
                         "segment_batch_upsert_failed：Supabase 500 Internal Server Error: cat"),
              1u);
    EXPECT_EQ(log_.count("每相机状态单行上行失败（camera_id=c1，下轮重试）"), 1u);
    EXPECT_EQ(log_.count("每相机状态单行上行失败（camera_id=c2，下轮重试）"), 1u);
    EXPECT_EQ(log_.count("观看会话 f1 收口回写失败：Supabase 500 Internal Server Error: no"), 1u);
    // Both segments stay pending because their upload was refused. The result is "fail" with the
    // reason status_write_failed, so in this line the recorder write decides the outcome.
    EXPECT_EQ(log_.matching("step=tick"),
              std::vector<std::string>{
                  "info pv-chain step=tick org_id=org-1 hub_row_id=hub-1 registered=0 pending=2 "
                  "status_write=false result=fail reason_code=status_write_failed"});
    // The overlay is stored before the write, whatever its outcome.
    EXPECT_EQ(handle_->report_overlay().second, 2u);
}

// A table without the newer columns refuses the 13-field row, and the same tick repeats the write
// with 10 fields. This lets a hub report its state to a database that has not been migrated yet.
TEST_F(CloudTick, TheOldTableTakesTheReducedRow) {
    pv_.set_recorder_schema(FakePackVideo::RecorderSchema::Old);
    handle_->set_camera_access(CameraAccess::Granted);
    tick();
    auto recorder = pv_.requests_to(FakePackVideo::kRecorderStatus);
    ASSERT_EQ(recorder.size(), 2u);
    EXPECT_EQ(recorder[0].json().size(), 13u);
    EXPECT_EQ(recorder[0].json()["camera_permission"], "authorized");
    EXPECT_EQ(recorder[1].json().size(), 10u);
    EXPECT_EQ(log_.count("状态行全字段写入失败（Supabase 400 Bad Request:"), 1u);
    // PGRST204 is PostgREST's code for a column missing from its schema cache, which shows that
    // the refusal came from the old schema and not from some other bad request.
    EXPECT_EQ(log_.count("PGRST204"), 1u);
    // A fallback that succeeds counts as a successful write: there is no sync failure warning, and
    // the chain line says status_write=true.
    EXPECT_EQ(log_.count("录像机状态同步失败"), 0u);
    EXPECT_EQ(log_.count("status_write=true"), 1u);
    ASSERT_EQ(pv_.recorder_rows().size(), 1u);
    EXPECT_FALSE(pv_.recorder_rows()[0].contains("reason_code"));

    // No memory of the fallback: the full row is tried first again.
    tick();
    recorder = pv_.requests_to(FakePackVideo::kRecorderStatus);
    ASSERT_EQ(recorder.size(), 4u);
    EXPECT_EQ(recorder[2].json().size(), 13u);
    EXPECT_EQ(recorder[3].json().size(), 10u);
}

TEST_F(CloudTick, TheChainLineComesOnChangeOrEveryFiveMinutes) {
    const auto start = clock_->now();
    write_segment(root(), start - 150s, 6000, start - 90s);
    // Each step advances the clock, applies its change and ticks once; line says whether that tick
    // must add a chain line. The steps share one handle and one log, so their order matters: "it
    // fails again" is quiet just because the step before it already reported the failure.
    struct Step {
        const char* why;
        std::chrono::seconds advance;
        std::function<void()> change;
        bool line;
    };
    // On the test clock the ticks fall at 0, 30, 60, 90, 120, 150, 180, 479 and 480 s. The
    // recovery at 180 s writes a line, so the tick at 479 s is one second too early for the
    // five-minute repeat and the one at 480 s is due.
    const Step steps[] = {
        {"the first tick", 0s, {}, true},
        {"30 s later, nothing changed", 30s, {}, false},
        {"another quiet tick", 30s, {}, false},
        {"a new segment: pending changes", 30s,
         [&] { write_segment(root(), clock_->now() - 60s, 6000, clock_->now() - 1s); }, true},
        {"the status write fails", 30s,
         [&] {
             fake_.set_fault(FakePackVideo::kRecorderRoute,
                             {.status = 503, .body = std::string("x")});
         },
         true},
        {"it fails again", 30s, {}, false},
        {"it recovers", 30s, [&] { fake_.clear_faults(); }, true},
        {"299 s after the last line", 299s, {}, false},
        {"300 s after the last line", 1s, {}, true},
    };
    std::size_t expected = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        clock_->advance(s.advance);
        // Steps without a change hold an empty std::function, and calling one would throw. The
        // change runs after the clock has moved, so the new segment's times are relative to the
        // tick that finds it.
        if (s.change) s.change();
        tick();
        expected += s.line ? 1 : 0;
        EXPECT_EQ(log_.count("pv-chain step=tick"), expected);
    }
    // No segment is added in the step where the write fails, yet the line says registered=2. The
    // number is therefore the total in the catalogue, not what this tick uploaded.
    EXPECT_EQ(log_.count("registered=2 pending=0 status_write=false"), 1u);
}

TEST_F(CloudTick, TheChainRecordIsKeptWhenInfoIsFiltered) {
    {
        // The inner capture takes warnings and above, so the first tick's info line is dropped.
        // Its scope must close before the second tick, or a line wrongly written there would be
        // filtered too and the check on log_ would prove nothing.
        test::LogCapture quiet{spdlog::level::warn};
        tick();
        EXPECT_EQ(quiet.count("step=tick"), 0u);
    }
    // 30 s is well inside the five-minute repeat and nothing has changed, so the second tick stays
    // quiet, provided that the first one was recorded as reported.
    clock_->advance(30s);
    tick();
    EXPECT_EQ(log_.count("step=tick"), 0u) << "the filtered line was due and recorded";
}

// Three scopes meet here: the last segment time and the baseline come from the handle's own
// folder, while disk use and the pending count cover both cameras under the root.
TEST_F(CloudTick, TheRefreshReadsTheHandlesOwnCameraFolderAndTheDiskTheWholeRoot) {
    const auto now = clock_->now();
    section_.cameras = {LocalCameraEntry{.local_key = "cam-a"},
                        LocalCameraEntry{.local_key = "cam-b"}};
    const fs::path a = root() / segment_subdir(section_.cameras[0]);
    const fs::path b = root() / segment_subdir(section_.cameras[1]);
    write_segment(a, now - 600s, 5000, now - 540s);
    write_segment(a, now - 540s, 7000, now - 480s);
    // The other camera wrote later segments; they are not the primary's.
    write_segment(b, now - 120s, 9000, now - 60s);
    write_segment(b, now - 60s, 9000, now - 1s);
    handle_->set_segments_dir(a);
    handle_->set_segments_root(root());
    // A refused catalogue keeps the watermark: every live segment is pending.
    fake_.set_fault(test::FakePvSegments::kUpsertRoute, {.status = 503});
    tick();
    const auto status = handle_->status();
    // The newest segment in folder a started 540 s ago. Had folder b been included, the result
    // would be 60 s ago. The expected time is floored because the reported one has whole seconds.
    EXPECT_EQ(status.last_segment_at, std::chrono::floor<std::chrono::seconds>(now - 540s));
    // Disk use is the whole root's, as retention and the cap count it.
    EXPECT_EQ(status.disk_used_bytes, 30000u);
    // 5000 + 7000 bytes from folder a and 9000 + 9000 from folder b make 30000; folder a alone
    // would give 12000.
    EXPECT_EQ(pv_.recorder_rows()[0]["disk_used_bytes"], 30000);
    EXPECT_EQ(handle_->segment_baseline(), std::chrono::floor<std::chrono::seconds>(now - 540s));
    // The pending count covers the whole root.
    EXPECT_EQ(pv_.recorder_rows()[0]["pending_segments"], 4);
    EXPECT_EQ(log_.count("registered=0 pending=4"), 1u);
}

TEST_F(CloudTick, AStoppedTickEndsItsRequestAndSendsNoMore) {
    handle_->set_camera_statuses({camera_status("cloud:c1", "c1", "stopped")});
    fake_.set_fault(FakePackVideo::kRecorderRoute, {.delay = 8s});
    std::stop_source stop;
    std::jthread ticking([&] { tick(stop.get_token()); });
    // Waiting until the back end has the request makes sure the stop lands while the answer is
    // still outstanding. A stop sent earlier could end the tick before it had sent anything, which
    // is a different path.
    ASSERT_TRUE(
        test::eventually([&] { return !pv_.requests_to(FakePackVideo::kRecorderStatus).empty(); }));
    stop.request_stop();
    ticking.join();
    // The cut request is reported as an HTTP failure, not as a Supabase status, since no answer
    // came back. The steps after it, including the chain line, are then skipped.
    EXPECT_EQ(log_.count("录像机状态同步失败（下轮重试）：HTTP 请求失败："), 1u);
    EXPECT_TRUE(pv_.requests_to(FakePackVideo::kCameraStatus).empty());
    EXPECT_TRUE(pv_.requests_to(FakePackVideo::kFetchRequests).empty());
    EXPECT_EQ(log_.count("step=tick"), 0u);
}

TEST_F(CloudTick, ARealRecordingReachesTheRecorderRow) {
    // The recorder's own command line on a test pattern, 2 s segments, on the
    // real clock (the segment names are the real local time).
    auto handle = DeziZidadoHandle::create();
    // This test uses a handle of its own and not handle_, so the folder, the cloud switch and the
    // recording state that the tick reads must all be set here first.
    handle->set_segments_dir(root());
    handle->set_cloud_desired(true);
    handle->set_status(RecorderState::Recording, "");
    section_.segment_seconds = 2;
    fs::create_directories(root());
    auto capture = test::spawn_lavfi_capture(root());
    // The result is kept and asserted only after stop_child. A fatal assertion at this point would
    // leave the test with the capture process still running.
    const bool wrote = test::wait_for_segment_bytes(root(), 30);
    // The fixture's own tick() hides the free function of the same name, hence the qualified call.
    // It runs while the capture is still writing, so the row describes a live recording.
    plenwarth::tick(sync(), section_, handle, {});
    test::stop_child(capture, SIGINT, 10s);
    ASSERT_TRUE(wrote);

    const auto rows = pv_.recorder_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], "recording");
    EXPECT_EQ(rows[0]["recording"], true);
    EXPECT_TRUE(rows[0]["last_segment_at"].is_string());
    // Segment names carry local time, but the row must carry an explicit UTC offset, whatever zone
    // the machine is in.
    EXPECT_TRUE(rows[0]["last_segment_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_GT(rows[0]["disk_used_bytes"].get<std::uint64_t>(), 4095u);
    // Catalogued whole: nothing is pending.
    EXPECT_EQ(rows[0]["pending_segments"], 0);
    EXPECT_FALSE(pv_.segments.rows().empty());
    EXPECT_TRUE(handle->status().last_segment_at.has_value());
}

// ---------------------------------------------------------------------------
// Camera status rows

TEST_F(CloudTick, CameraRowsLeaveOutWhatTheRosterDropped) {
    // The roster holds just A, so B and C are taken out before anything is sent. Two calls
    // therefore make two requests, both for A, and the warning naming the dropped ids appears
    // once, not once per call.
    handle_->set_cloud_rows({CloudCameraRow{.id = "A", .enabled = true}});
    // An id from the configuration may hold anything: it stays on its line.
    handle_->set_camera_statuses({camera_status("cloud:A", "A", "recording"),
                                  camera_status("cloud:B", "B", "stopped"),
                                  camera_status("cloud:C", "C\nforged line", "stopped")});
    for (int i = 0; i < 2; ++i) upsert_camera_statuses(sync(), handle_);
    const auto rows = pv_.camera_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["camera_id"], "A");
    EXPECT_EQ(pv_.requests_to(FakePackVideo::kCameraStatus).size(), 2u);
    EXPECT_EQ(
        log_.count("warning dezizidado: 每相机状态含已不在云端名册的 camera_id（条目身份陈旧，"
                   "已剔除防整批外键失败）：B,C\\nforged line"),
        1u);
}

TEST_F(CloudTick, ARefusedCameraRowDoesNotStopTheNext) {
    // With no roster set on the handle, nothing is filtered beforehand and A reaches the back end,
    // which answers 409. Rows go out one by one, so two calls for two cameras make four requests
    // and B is stored in spite of A.
    pv_.set_known_cameras({"B"});  // the cloud's key refuses A; the station's roster is empty
    handle_->set_camera_statuses(
        {camera_status("cloud:A", "A", "stopped"), camera_status("cloud:B", "B", "recording")});
    for (int i = 0; i < 2; ++i) upsert_camera_statuses(sync(), handle_);
    EXPECT_EQ(pv_.requests_to(FakePackVideo::kCameraStatus).size(), 4u);
    ASSERT_EQ(pv_.camera_rows().size(), 1u);
    EXPECT_EQ(pv_.camera_rows()[0]["camera_id"], "B");
    EXPECT_EQ(log_.count("每相机状态单行上行失败（camera_id=A，下轮重试）：Supabase 409 Conflict:"),
              1u);
    // An id from the configuration may hold anything: it stays on its line.
    handle_->set_camera_statuses({camera_status("cloud:C", "C\r\nforged", "stopped")});
    // A's repeated refusal was logged once, yet camera C gets a warning of its own: the memory
    // that limits these warnings is not shared by all cameras.
    upsert_camera_statuses(sync(), handle_);
    EXPECT_EQ(log_.count("每相机状态单行上行失败（camera_id=C\\r\\nforged，下轮重试）："), 1u);
}

// ---------------------------------------------------------------------------
// Fetch sessions

TEST_F(CloudTick, FetchSessionsNobodyServesAreClosed) {
    const auto now = clock_->now();
    auto at = [&](std::chrono::seconds ago) { return format_rfc3339_offset(now - ago); };
    // The rows sit on both sides of each rule. A "connecting" session is closed after more than 60
    // s, so 61 s fails and exactly 60 s stays. An "active" one is closed at any age if nobody
    // serves it, as with the 5 s old orphan. Rows with a missing or unreadable time, or marked on
    // the handle as served or queued, stay open.
    pv_.put_fetch_requests(json::array({
        FakePackVideo::fetch_row("late", "hub-1", "connecting", at(61s)),
        FakePackVideo::fetch_row("just-60", "hub-1", "connecting", at(60s)),
        FakePackVideo::fetch_row("playing", "hub-1", "active", at(600s)),
        FakePackVideo::fetch_row("orphan", "hub-1", "active", at(5s)),
        FakePackVideo::fetch_row("remote", "hub-1", "active", at(600s)),
        FakePackVideo::fetch_row("queued", "hub-1", "connecting", at(600s)),
        FakePackVideo::fetch_row("no-time", "hub-1", "connecting", std::nullopt),
        FakePackVideo::fetch_row("bad-time", "hub-1", "connecting", "yesterday"),
        FakePackVideo::fetch_row("other-hub", "hub-2", "active", at(600s)),
        json{{"id", 7}, {"hub_id", "hub-1"}, {"status", "active"}},
    }));
    // "playing" is the id of the session row here, not a state. The match on that id keeps the row
    // open although it is 600 s old.
    handle_->set_active_play(ActivePlay{"stream-1", "playing"});
    ASSERT_TRUE(handle_->b3_try_mark("remote"));
    handle_->b3_queue_mark("queued");
    process_fetch_sessions(sync(), handle_);

    std::map<std::string, json> by_id;
    // The row with the numeric id cannot be a key in this map and is left out. The request count
    // further down covers it instead.
    for (const auto& r : pv_.fetch_requests())
        if (r["id"].is_string()) by_id[r["id"]] = r;
    EXPECT_EQ(by_id["late"]["status"], "failed");
    EXPECT_EQ(by_id["late"]["error"], kConnectTimedOutText);
    EXPECT_EQ(by_id["late"]["completed_at"], format_rfc3339_offset(now));
    EXPECT_EQ(by_id["orphan"]["status"], "failed");
    EXPECT_EQ(by_id["orphan"]["error"], kPlayInterruptedText);
    for (const char* open : {"just-60", "playing", "remote", "queued", "no-time", "bad-time"})
        EXPECT_NE(by_id[open]["status"], "failed") << open;
    EXPECT_EQ(by_id["other-hub"]["status"], "active");

    const auto reads = pv_.requests_to(FakePackVideo::kFetchRequests);
    // One read and two PATCHes, for "late" and "orphan". A third PATCH would mean that the row
    // with the numeric id, or one of the open sessions, had been touched.
    ASSERT_EQ(reads.size(), 3u);
    // Oldest first with a limit of 20: what does not fit is the newest, so old sessions cannot be
    // starved by new ones. The hub filter keeps the other hub's rows out of the reply.
    EXPECT_EQ(reads[0].target,
              "/rest/v1/pack_video_fetch_requests?hub_id=eq.hub-1&status=in.(connecting,active)"
              "&order=created_at.asc&limit=20&select=id,status,created_at");
    EXPECT_EQ(reads[1].method, "PATCH");
    // The PATCH repeats the status seen in the read. If the session has moved on in the meantime,
    // the filter matches no row and its newer state is not overwritten.
    EXPECT_EQ(reads[1].target,
              "/rest/v1/pack_video_fetch_requests?id=eq.late&hub_id=eq.hub-1&status=eq.connecting");
    EXPECT_EQ(reads[1].header("prefer"), "return=representation");
    EXPECT_EQ(log_.count(std::string("info dezizidado: 观看会话 late 已收口 failed（") +
                         std::string(kConnectTimedOutText) + "）"),
              1u);
}

// Rows r00 to r24 were created 100 s down to 76 s ago, and no one serves them. The first call
// closes r00 to r19, the second the remaining five, so a backlog shrinks from call to call without
// a cursor being kept.
TEST_F(CloudTick, ABacklogDrainsTwentyRowsAtATime) {
    json rows = json::array();
    for (int i = 0; i < 25; ++i)
        rows.push_back(FakePackVideo::fetch_row(
            fmt::format("r{:02}", i), "hub-1", "active",
            format_rfc3339_offset(clock_->now() - std::chrono::seconds(100 - i))));
    pv_.put_fetch_requests(rows);
    auto closed = [&] {
        int n = 0;
        for (const auto& r : pv_.fetch_requests()) n += r["status"] == "failed";
        return n;
    };
    process_fetch_sessions(sync(), handle_);
    EXPECT_EQ(closed(), 20);
    EXPECT_EQ(pv_.fetch_requests()[24]["status"], "active") << "the newest wait";
    process_fetch_sessions(sync(), handle_);
    EXPECT_EQ(closed(), 25);
}

TEST_F(CloudTick, AFailedReadPatchesNothing) {
    pv_.put_fetch_requests(
        json::array({FakePackVideo::fetch_row("f1", "hub-1", "active", std::nullopt)}));
    fake_.set_fault(FakePackVideo::kFetchReadRoute, {.status = 502, .body = std::string("gw")});
    process_fetch_sessions(sync(), handle_);
    EXPECT_EQ(log_.count("warning dezizidado: 拉取观看会话失败：Supabase 502 Bad Gateway: gw"), 1u);
    // The single request is the read itself, so the failed reply led to no PATCH.
    EXPECT_EQ(pv_.requests_to(FakePackVideo::kFetchRequests).size(), 1u);
    // A reply that is no array is left alone.
    fake_.set_fault(FakePackVideo::kFetchReadRoute,
                    {.status = 200, .body = std::string(R"({"id":"f1","status":"active"})")});
    process_fetch_sessions(sync(), handle_);
    EXPECT_EQ(pv_.requests_to(FakePackVideo::kFetchRequests).size(), 2u);
    // The object in the reply looks like a session row, but the code expects a list. One more read
    // and an unchanged status show that it was not taken for one.
    EXPECT_EQ(pv_.fetch_requests()[0]["status"], "active");
}

// ---------------------------------------------------------------------------
// The status beacon on its own task

class Beacon : public CloudTick {
protected:
    // The supervisor gets its settings from config_ through read_config, so the fixture's cloud
    // and section values must be copied in before a supervisor is built.
    Beacon() {
        handle_->set_cloud_desired(false);  // the gate stays closed: one steady key
        config_.cloud = cloud_;
        config_.dezizidado = section_;
    }
    // The reason code and the beacon write are the real functions, so rounds send true requests to
    // the fake back end, while time, configuration and camera access are set by the test. The
    // callbacks capture the fixture, which must outlive the supervisor; a local in the test body
    // does that.
    std::unique_ptr<RecordingSupervisor> supervisor() {
        SupervisorDeps d;
        d.clock = clock_;
        d.read_config = [this] { return config_; };
        d.camera_access = [] { return CameraAccess::Granted; };
        d.module_reason_code = [](CloudGate g, RecorderState s, std::string_view detail, bool b,
                                  bool st, bool ready, HonestyVerdict h) {
            return build_module_report(g, s, detail, b, st, ready, h).reason_code;
        };
        d.beacon_status_write = [](const CloudRoundInput& r) {
            beacon_status_write(r.cloud, r.brand, r.section, r.handle, r.ready, r.stop);
        };
        auto s = std::make_unique<RecordingSupervisor>(handle_, std::move(d));
        s->start_up();
        return s;
    }
    // Requests are counted when they arrive, not when they are answered, so a write still waiting
    // for its reply is included.
    std::size_t beacon_writes() const {
        return pv_.requests_to(FakePackVideo::kRecorderStatus).size();
    }
    HubConfig config_;
};

TEST_F(Beacon, ASlowCloudLeavesTheRoundsOnTime) {
    // The flag is atomic because the fake back end sets it while this thread may be reading it. If
    // it is still false after a round, that round returned before the answer. The four rounds take
    // almost no real time, against a delay of 5 real seconds.
    std::atomic<bool> answered{false};
    fake_.set_fault(FakePackVideo::kRecorderRoute,
                    {.delay = 5s, .times = 1, .before_answer = [&] { answered = true; }});
    auto sup = supervisor();
    // Four rounds, 0 s to 15 s of the clock, while the first write waits for
    // its answer: none of them waits with it.
    for (int i = 0; i < 4; ++i) {
        sup->round();
        EXPECT_FALSE(answered) << "round " << i;
        clock_->advance(RecordingSupervisor::kRoundPause);
    }
    ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }, 20s));
    EXPECT_TRUE(answered);
    EXPECT_EQ(beacon_writes(), 1u);
    EXPECT_EQ(pv_.recorder_rows().at(0)["reason_code"], "cloud_disabled");
    // The write ended at 20 s of the clock: the 20 s count runs from there.
    for (int i = 0; i < 4; ++i) {  // 20 s to 35 s
        sup->round();
        // Waiting for the task to end before counting matters: a write wrongly started by this
        // round might otherwise arrive after the check and go unseen.
        ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }));
        EXPECT_EQ(beacon_writes(), 1u) << "round at " << 20 + 5 * i << " s";
        clock_->advance(RecordingSupervisor::kRoundPause);
    }
    // The clock stood at 20 s when the first write was seen to end, so the next is due at 40 s.
    // Counted from the start of that write, it would have gone out at 20 s already.
    sup->round();  // 40 s
    ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }));
    EXPECT_EQ(beacon_writes(), 2u);
}

TEST_F(Beacon, ANewStateWaitsForTheWriteInFlightThenGoesAtOnce) {
    fake_.set_fault(FakePackVideo::kRecorderRoute, {.delay = 2s, .times = 1});
    auto sup = supervisor();
    sup->round();
    // The first write must have reached the back end before the state changes. Otherwise the round
    // at 5 s would not be tested against a write in flight.
    ASSERT_TRUE(test::eventually([&] { return beacon_writes() == 1; }));
    handle_->set_cloud_desired(std::nullopt);  // a new (state, reason code)
    clock_->advance(5s);
    sup->round();  // one write at a time: nothing new yet
    EXPECT_EQ(beacon_writes(), 1u);
    ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }, 20s));
    clock_->advance(5s);
    // This round is at 10 s, well before the 20 s repeat, so the second write is due to the
    // changed key alone. The reason code moves from cloud_disabled to binding_not_ready.
    sup->round();
    ASSERT_TRUE(test::eventually([&] { return !sup->beacon_running(); }));
    EXPECT_EQ(beacon_writes(), 2u);
    EXPECT_EQ(pv_.recorder_rows().at(0)["reason_code"], "binding_not_ready");
}

}  // namespace
}  // namespace plenwarth
