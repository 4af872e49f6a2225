// The still-frame pipeline's loop on a manual clock against the fake cloud's
// frame routes: batches, dropped and delayed frames, retried uploads, the
// report, a station without identity, the switch, timer phases and refused
// stream addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/log_field.hpp"
#include "base/stoppable_task.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_frames.hpp"
#include "packvideo/dezizidado/records.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"
#include "vision/framepipe/books.hpp"
#include "vision/framepipe/capture.hpp"
#include "vision/framepipe/loop.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using test::LogCapture;

// The base time for snapshot files and the manual clock. Added seconds show up directly in what
// the station reports: a file stamped one second later is expected as capturedAt 14:13:21 on
// 2026-09-21.
const UtcTime kShot{std::chrono::seconds{1'790'000'000}};

// Runs the real loop on its own thread against the fake cloud, while the test thread owns time. A
// test fills config_ and the snapshot files, calls start(), then alternates tick() with checks on
// what frames_, the books and the log recorded. Because tick() returns with the loop parked again,
// those checks do not race with a pass in progress.
class FramePipelineLoop : public ::testing::Test {
protected:
    FramePipelineLoop() : frames_(fake_, {.key = "anon-key", .hub_row_id = "hub-1"}) {
        // The books are reached through free functions and outlive a fixture, so they are emptied
        // before and after a test. Otherwise a status or a pending request for camera "a" would
        // carry over into the next test that uses the same id.
        reset_framepipe_books_for_tests();
        HubConfig cfg;
        cfg.cloud = fake_.section({.organization_id = "", .hub_row_id = "hub-1", .api_base = true});
        cfg.frame_pipeline.enabled = true;
        // With the timer this far off, captures come from the roster request and from
        // note_frame_trigger, which keeps the batch and upload counts exact. A test about the
        // timer sets its own interval.
        cfg.frame_pipeline.interval_secs = 100000;  // the timer stays out of the way
        config_.set(cfg);
        tool_ = test::make_fake_video_tool(dir_.path(), "ffmpeg", {});
        env_.clock = clock_;
        env_.config = [this] { return config_.get(); };
        env_.camera_statuses = [this] { return statuses_.get(); };
        env_.resolve_tool = [this]() -> std::optional<fs::path> { return tool_; };
    }
    ~FramePipelineLoop() override {
        // The loop's callbacks read members through `this`, so it has to end before they are
        // destroyed and before the books are reset. The wait runs on the system clock because
        // nobody advances the manual one here.
        task_.request_stop();
        task_.wait_finished(*system_clock(), 10s);
        reset_framepipe_books_for_tests();
    }

    // A packing camera whose snapshot file was written at kShot + `age_rank` s.
    FrameCameraEntry snapshot_camera(std::string id, int rank) {
        // A higher rank means a newer file: rank 1 is one second after kShot, rank 120 two minutes
        // after it. The content names the camera.
        const auto path = dir_.path() / (id + ".jpg");
        std::ofstream(path) << "jpeg of " << id;
        // The temporary stream above is closed at the end of its statement, so the write cannot
        // overwrite the time set here.
        test::set_file_time(path, kShot + std::chrono::seconds{rank});
        return {"pack", std::move(id), FrameSourceKind::UsbSnapshot, path.string(), true, {}};
    }
    void cameras(std::vector<FrameCameraEntry> list) {
        // Edits the configuration in place through the guard, so it can also be called while the
        // loop is reading it.
        config_.with([&](HubConfig& c) { c.frame_pipeline.cameras = std::move(list); });
    }
    void start() {
        task_ = StoppableTask([this](std::stop_token s) { run_frame_pipeline_with(env_, s); });
        // Waiting until the loop sleeps on the clock matters: an advance made before that would
        // not be seen as a tick. A failed ASSERT here leaves start() but not the calling test.
        ASSERT_TRUE(test::parked(*clock_));
    }
    // One tick: the clock moves 1 s and the loop runs to its next pause.
    void tick() {
        clock_->advance(1s);
        ASSERT_TRUE(test::parked(*clock_, 1, 60s));
    }
    std::vector<std::string> ids(const json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["cameraId"]);
        return out;
    }

    // Members are built in the order they are declared, so the certificate variable is set before
    // the fake cloud and the rest of the fixture exist.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud fake_;
    test::FakeFrames frames_;
    test::TempDir dir_;
    fs::path tool_;
    // One hour after kShot, so snapshot times up to 120 s after kShot still lie in the clock's
    // past.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kShot + 1h);
    Guarded<HubConfig> config_;
    Guarded<std::vector<CameraRuntimeStatus>> statuses_;
    FramePipelineEnv env_;
    // Declared last and so destroyed first, since its body uses env_ and, through the callbacks,
    // the members above.
    StoppableTask task_;
};

TEST_F(FramePipelineLoop, ManyCamerasGoInBatchesOfFiftyOldestFirst) {
    std::vector<FrameCameraEntry> list;
    // The list runs opposite to capture time: p000 gets rank 120 (newest) and p119 gets rank 1
    // (oldest). Sending in list order would therefore fail the order checks below.
    for (int i = 0; i < 120; ++i)
        list.push_back(snapshot_camera(fmt::format("p{:03}", i), 120 - i));
    cameras(list);
    start();
    tick();
    const auto batches = frames_.sign_batches();
    // One tick drains the whole roster: 120 frames make 50 + 50 + 20.
    ASSERT_EQ(batches.size(), 3U);
    EXPECT_EQ(batches[0].size(), 50U);
    EXPECT_EQ(batches[1].size(), 50U);
    EXPECT_EQ(batches[2].size(), 20U);
    EXPECT_EQ(ids(batches[0]).front(), "p119") << "the oldest capture first";
    EXPECT_EQ(ids(batches[2]).back(), "p000");
    EXPECT_EQ(frames_.uploads().size(), 120U);
    const auto reports = frames_.reports();
    ASSERT_EQ(reports.size(), 3U);
    const auto& item = reports[0][0];
    // Comparing the whole dump also fails on an unexpected extra key. The byte count is copied
    // from the item itself, so its presence is checked but not its value.
    EXPECT_EQ(item.dump(), json({{"bytes", item["bytes"]},
                                 {"cameraId", "p119"},
                                 {"capturedAt", "2026-09-21T14:13:21+00:00"},
                                 {"delayed", false},
                                 {"origin", "pack"}})
                               .dump());
    EXPECT_EQ(status_book().get("pack:p000")->last_err_code, std::nullopt);
    EXPECT_TRUE(pipeline_health().last_flush_ok_at);
    EXPECT_EQ(frames_.refused(), 0U);

    // Unchanged files offer nothing: no further sign request.
    note_frame_trigger("pack", "p001", "detect_event", clock_->now());
    // The roster's requests went out in tick 1, so five more ticks reach the point where the 5 s
    // debounce releases this one. With fewer, the count would stay at 3 merely because the request
    // was still held.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(frames_.sign_batches().size(), 3U);
}

TEST_F(FramePipelineLoop, UnsignedFramesDropSignFailuresDelayAndUploadsRetry) {
    LogCapture log;
    cameras({snapshot_camera("a", 1), snapshot_camera("b", 2)});
    // The sign call itself succeeds but grants no item. That drops the frames, unlike the failed
    // call further down, which keeps them.
    frames_.set_sign_mode(test::FakeFrames::SignMode::NoItems);
    start();
    tick();
    EXPECT_EQ(frames_.sign_batches().size(), 1U);
    EXPECT_TRUE(frames_.reports().empty()) << "no report for dropped frames";
    EXPECT_EQ(status_book().get("pack:a")->last_err_code, "FRAME_SOURCE_UNAVAILABLE");

    // A failed sign keeps the frames and marks them delayed.
    frames_.set_sign_mode(test::FakeFrames::SignMode::Status500);
    std::ofstream(dir_.path() / "a.jpg") << "a again";
    // New content with a later time makes this a new capture; the file as first written would
    // offer nothing.
    test::set_file_time(dir_.path() / "a.jpg", kShot + 10s);
    std::ofstream(dir_.path() / "b.jpg") << "b again";
    test::set_file_time(dir_.path() / "b.jpg", kShot + 10s);
    note_frame_trigger("pack", "a", "detect_event", clock_->now());
    note_frame_trigger("pack", "b", "detect_event", clock_->now());
    // Both requests are released 5 s after the roster's (the debounce).
    for (int i = 0; i < 6 && log.count("framepipe: sign 失败，本轮保留队列待补推") == 0; ++i)
        tick();
    ASSERT_EQ(log.count("framepipe: sign 失败，本轮保留队列待补推：机器通道被拒 500"), 1U);

    // A newer capture of b, released in the tick whose sign succeeds again,
    // replaces its delayed frame; a's stays delayed. The first upload (a's,
    // the older capture) is refused and retried on the next pass.
    std::ofstream(dir_.path() / "b.jpg") << "b newest";
    // Newer than both queued captures at 10 s, so b's frame can be replaced, and a's becomes the
    // oldest in the queue and is uploaded first.
    test::set_file_time(dir_.path() / "b.jpg", kShot + 20s);
    note_frame_trigger("pack", "b", "detect_event", clock_->now());
    for (int i = 0; i < 4; ++i) tick();  // b's request is held, the sign still fails
    // One failure from the tick that released the requests plus one for each of the four ticks
    // since: the kept queue is signed again on every pass.
    EXPECT_EQ(log.count("framepipe: sign 失败"), 5U);
    frames_.set_sign_mode(test::FakeFrames::SignMode::Normal);
    // Both switches are set while the loop is parked, so the next pass sees them together: the
    // sign succeeds, then the first upload is refused.
    frames_.refuse_uploads(1);
    for (int i = 0; i < 3 && frames_.uploads().size() < 2; ++i) tick();
    ASSERT_EQ(frames_.uploads().size(), 2U);
    // Keeps the latest successful report of each camera. Error items are noted apart, so the
    // refused upload of a cannot hide the later one that went through.
    std::map<std::string, json> last;
    bool failed_reported = false;
    for (const auto& report : frames_.reports())
        for (const auto& item : report) {
            if (item.contains("errorCode"))
                failed_reported = true;
            else
                last[item["cameraId"]] = item;
        }
    EXPECT_TRUE(failed_reported) << "the refused upload is reported";
    EXPECT_EQ(last["a"]["delayed"], true);
    EXPECT_EQ(last["b"]["delayed"], false) << "a newer capture replaced the delayed frame";
    ASSERT_EQ(log.count("framepipe: 直传失败（相机 a）"), 1U);
    EXPECT_EQ(log.matching("framepipe: 直传失败")[0].find("sig="), std::string::npos)
        << "the signature stays out of the log";
}

TEST_F(FramePipelineLoop, WithoutIdentityTheSkipIsLoggedPerStreakAndRequestsWait) {
    LogCapture log;
    // Without the row id the machine channel counts as not configured, and a pass is skipped
    // before any sign request.
    config_.with([](HubConfig& c) { c.cloud.hub_row_id.reset(); });
    cameras({snapshot_camera("a", 1)});
    start();
    for (int i = 0; i < 30; ++i) tick();
    EXPECT_EQ(log.count("framepipe: 机器通道未配置，本轮跳过（帧管道待配对/下发）"), 1U);
    // One jump instead of 600 ticks. The loop must park again before the next tick, or the two
    // advances could merge into one wake-up.
    clock_->advance(10min);
    ASSERT_TRUE(test::parked(*clock_));
    tick();
    EXPECT_EQ(log.count("framepipe: 机器通道未配置"), 2U) << "again after 10 minutes";
    EXPECT_TRUE(frames_.sign_batches().empty());

    // The identity comes back without a new trigger, so the upload below can come only from the
    // roster request held since the start.
    config_.with([](HubConfig& c) { c.cloud.hub_row_id = "hub-1"; });
    tick();
    EXPECT_EQ(frames_.uploads().size(), 1U) << "the waiting request is served";
    EXPECT_EQ(log.count("framepipe: 状态即推（相机 a，原因 roster_enable）"), 1U);

    // Off and on again asks once more.
    config_.with([](HubConfig& c) { c.frame_pipeline.enabled = false; });
    // The loop has to run a pass while switched off to notice it. Flipping the switch off and on
    // between two ticks would look like no change.
    tick();
    EXPECT_FALSE(pipeline_health().enabled);
    config_.with([](HubConfig& c) { c.frame_pipeline.enabled = true; });
    // Released once 5 whole seconds passed since the last release.
    for (int i = 0; i < 6 && log.count("原因 roster_enable") < 2; ++i) tick();
    EXPECT_EQ(log.count("framepipe: 状态即推（相机 a，原因 roster_enable）"), 2U);
}

TEST_F(FramePipelineLoop, AnIdleLoopSleepsUntilTheCloudRosterChanges) {
    LogCapture log;
    // Set before start(), because the loop thread uses env_ from then on.
    env_.wake = &cloud_roster_changed();
    config_.with([](HubConfig& c) { c.frame_pipeline.enabled = false; });
    const auto a = snapshot_camera("a", 1);
    cameras({a});
    start();
    tick();
    EXPECT_FALSE(pipeline_health().enabled);
    // The deadline is measured from the time after the tick's 1 s, so the long sleep began in that
    // tick and not in start().
    EXPECT_EQ(clock_->next_deadline(), clock_->mono() + kFrameIdleRecheck)
        << "a switched-off pipeline sleeps instead of ticking every second";

    // The cloud switches it on: the loop wakes, and its next tick serves the camera.
    set_cloud_roster(CloudFrameRoster{{a}, clock_->now(), true});
    // parked() would not do here: the loop is already asleep, in its long wait. The new 1 s
    // deadline proves that it woke, although the clock has not moved.
    ASSERT_TRUE(test::eventually([&] { return clock_->next_deadline() == clock_->mono() + 1s; }));
    tick();
    EXPECT_TRUE(pipeline_health().enabled);
    EXPECT_EQ(log.count("framepipe: 状态即推（相机 a，原因 roster_enable）"), 1U);
    EXPECT_EQ(frames_.uploads().size(), 1U);
}

TEST_F(FramePipelineLoop, TimerPhasesAndARefusedStreamAddress) {
    LogCapture log;
    config_.with([](HubConfig& c) { c.frame_pipeline.interval_secs = 30; });
    FrameCameraEntry c1{"vision", "c1", FrameSourceKind::DirectRtsp, "file:///etc/passwd",
                        true,     {}};
    FrameCameraEntry c2{"vision", "c2", FrameSourceKind::DirectRtsp, "http://127.0.0.1:9/x.jpg",
                        true,     {}};
    cameras({c1, c2});
    start();
    for (int t = 1; t <= 65; ++t) tick();
    // Every capture failed without running the tool.
    EXPECT_TRUE(test::fake_tool_runs(tool_).empty()) << "a refused address never reaches the tool";
    EXPECT_EQ(status_book().get("vision:c1")->last_err_code, "FRAME_CAPTURE_FAILED");
    // The roster request of tick 1, then the timer ticks of each phase.
    const auto lines = log.matching("framepipe: ffmpeg 单帧抓取失败（相机 c1）");
    // Counts the ticks that are due by phase. 65 ticks cover two full periods and 5 more, so a
    // phase of 10 gives 2 (ticks 20 and 50) while a phase of 27 gives 3 (ticks 3, 33 and 63).
    const auto expected_timer = [](std::string_view id) {
        int n = 0;
        for (int t = 1; t <= 65; ++t)
            if ((t + frame_timer_phase(id, 30)) % 30 == 0) ++n;
        return n;
    };
    EXPECT_EQ(lines.size(), 1U + expected_timer("c1"));
    EXPECT_EQ(log.matching("framepipe: ffmpeg 单帧抓取失败（相机 c2）").size(),
              1U + expected_timer("c2"));
    EXPECT_NE(lines[0].find("摄像头地址只支持 rtsp:// 或 rtsps://"), std::string::npos) << lines[0];
}

TEST(FrameCaptureTool, NoToolIsUnavailableSilentlyAndAnOverrunIsKilledAndCleanedUp) {
    test::TempDir dir;
    LogCapture log;
    CaptureEnv env;
    env.clock = system_clock().get();
    // The slash in the id checks that it cannot act as a path separator in the still's file name,
    // which is expected to hold c_1 instead.
    const FrameCameraEntry cam{"vision", "c/1", FrameSourceKind::DirectRtsp, "rtsp://127.0.0.1:9/x",
                               true,     {}};
    env.resolve_tool = [] { return std::optional<fs::path>{}; };
    auto none = capture_frame(cam, std::string("rtsp://127.0.0.1:9/x"), env);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kFrameSourceUnavailable);
    EXPECT_TRUE(log.lines().empty()) << "no tool: no line";

    // A tool that never ends: killed with its group at the limit, its still
    // folder removed.
    test::FakeVideoTool slow;
    slow.sleep_seconds = 600;
    slow.writes_files = false;
    const auto tool = test::make_fake_video_tool(dir.path(), "ffmpeg", slow);
    env.resolve_tool = [tool] { return std::optional<fs::path>(tool); };
    // Real time, as the tool is a real process on the system clock.
    env.timeout = 300ms;
    auto late = capture_frame(cam, std::string("rtsp://127.0.0.1:9/x"), env);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kFrameCaptureFailed);
    EXPECT_EQ(log.count("framepipe: ffmpeg 单帧抓取超时（相机 c/1）"), 1U);
    const auto runs = test::fake_tool_runs(tool);
    ASSERT_EQ(runs.size(), 1U);
    // The output path is the last argument of the recorded command line, which is how the test
    // learns the private folder's name.
    const fs::path still(runs[0].back());
    EXPECT_EQ(still.filename().string().rfind("framepipe-c_1-", 0), 0U) << still;
    EXPECT_FALSE(fs::exists(still.parent_path())) << "the private folder is gone";
}

// A stop of the pipeline ends a still capture at once, not at its 15 s: the
// tool is killed and nothing is noted against the camera.
TEST(FrameCaptureTool, AStopEndsARunningCapture) {
    test::TempDir dir;
    CaptureEnv env;
    env.clock = system_clock().get();
    test::FakeVideoTool slow;
    slow.sleep_seconds = 600;
    slow.writes_files = false;
    const auto tool = test::make_fake_video_tool(dir.path(), "ffmpeg", slow);
    env.resolve_tool = [tool] { return std::optional<fs::path>(tool); };
    // Set well above the 60 s checked below, and the tool sleeps 600 s, so neither the limit nor
    // the tool's own end can make the check pass.
    env.timeout = 120s;
    const FrameCameraEntry cam{"vision", "c1", FrameSourceKind::DirectRtsp, "rtsp://127.0.0.1:9/x",
                               true,     {}};
    std::stop_source stop;
    // Requested before the capture begins, so the token is already stopped on entry and the test
    // needs no second thread or timing.
    stop.request_stop();
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto got = capture_frame(cam, std::string("rtsp://127.0.0.1:9/x"), env, stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "ended by the stop";
    ASSERT_FALSE(got);
    EXPECT_EQ(log.count("超时"), 0U);

    // capture_and_offer: stopped, it notes nothing against the camera.
    reset_framepipe_books_for_tests();
    HubConfig cfg;
    Guarded<LatestFrameQueue> queue;
    // The queue and book are local, so the checks below see the effect of this one call alone.
    FrameStatusBook book;
    CaptureRun run;
    capture_and_offer(cam, cfg, queue, book, nullptr, run, env, stop.get_token());
    // No entry at all, rather than one with an error code: a stop says nothing about the camera.
    EXPECT_EQ(book.get("vision:c1"), std::nullopt);
    EXPECT_TRUE(queue.with([](LatestFrameQueue& q) { return q.empty(); }));
}

// The snapshot a packing recorder keeps is read only as a regular file of a
// bounded size: a FIFO would hang the capture, a device or a huge file flood
// it.
TEST(FrameCaptureTool, ASnapshotIsReadOnlyAsABoundedRegularFile) {
    test::TempDir dir;
    CaptureEnv env;
    env.clock = system_clock().get();
    const fs::path fifo = dir.path() / "fifo.jpg";
    // Nothing ever opens the write end, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.path() / "big.jpg";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to the limit and writing one byte gives limit + 1 bytes, 8388609, without
        // writing the gap. The inner scope closes the stream so that the size is on disk before
        // the capture.
        out.seekp(static_cast<std::streamoff>(kSnapshotMaxBytes));
        out.put('x');
    }
    const fs::path at_cap = dir.path() / "at_cap.jpg";
    {
        std::ofstream out(at_cap, std::ios::binary);
        // One byte written at limit - 1 makes the file exactly 8388608 bytes, the largest size
        // that is still read.
        out.seekp(static_cast<std::streamoff>(kSnapshotMaxBytes - 1));
        out.put('x');
    }
    fs::create_directories(dir.path() / "folder.jpg");
    const struct {
        fs::path path;
        bool reads;
        const char* why;
    } rows[] = {
        {fifo, false, "不是普通文件"},
        {dir.path() / "folder.jpg", false, "不是普通文件"},
        {"/dev/zero", false, "不是普通文件"},
        {big, false, "文件超过 8388608 字节"},
        {at_cap, true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        LogCapture log;
        const FrameCameraEntry cam{"pack",          "p1", FrameSourceKind::UsbSnapshot,
                                   r.path.string(), true, {}};
        // A snapshot camera does not use the stream address: the row at the limit succeeds
        // although the address passed is a failure.
        auto got = capture_frame(cam, fail("unused"), env);
        ASSERT_EQ(got.has_value(), r.reads);
        if (r.reads) {
            EXPECT_EQ(got->jpeg.size(), kSnapshotMaxBytes);
        } else {
            EXPECT_EQ(got.error(), kFrameSourceUnavailable);
            EXPECT_EQ(log.count(r.why), 1U) << ::testing::PrintToString(log.lines());
        }
    }
}

// Camera ids and snapshot paths come from the cloud: each is a log field in
// the capture's lines, so neither can start a line of its own.
TEST(FrameCaptureTool, CloudTextsInItsLinesAreLogFields) {
    CaptureEnv env;
    env.clock = system_clock().get();
    env.resolve_tool = [] { return std::optional<fs::path>("/bin/false"); };
    // Written raw, the text after the newline would look like a separate error line in the log.
    const std::string id = "p1\nerror forged line";
    // Each row fails at a different stage: reading the file, the address handed in as an error,
    // and the tool, where /bin/false exits with a failure. The expected text passes id and path
    // through log_field, as the capture's own lines must.
    const struct {
        const char* why;
        FrameCameraEntry cam;
        Result<std::string> address;
        std::string line;
    } rows[] = {
        {"a snapshot that is missing",
         {"pack", id, FrameSourceKind::UsbSnapshot, "/nonexistent/a\rb.jpg", true, {}},
         fail("unused"),
         fmt::format("framepipe: usb 快照读取失败（相机 {}，{}）：", log_field(id),
                     log_field("/nonexistent/a\rb.jpg"))},
        {"a refused address",
         {"pack", id, FrameSourceKind::DirectRtsp, "x", true, {}},
         fail("refused"),
         fmt::format("framepipe: ffmpeg 单帧抓取失败（相机 {}）：refused", log_field(id))},
        {"a tool that fails",
         {"pack", id, FrameSourceKind::DirectRtsp, "x", true, {}},
         std::string("rtsp://127.0.0.1:9/x"),
         fmt::format("framepipe: ffmpeg 单帧抓取失败（相机 {}）：", log_field(id))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        LogCapture log;
        EXPECT_FALSE(capture_frame(r.cam, r.address, env));
        EXPECT_EQ(log.count(r.line), 1U) << ::testing::PrintToString(log.lines());
        // Looks for raw line breaks in every captured line, not just the expected one, so a second
        // message that printed the id or path unescaped would fail too.
        for (const auto& l : log.lines()) {
            EXPECT_EQ(l.find('\n'), std::string::npos) << l;
            EXPECT_EQ(l.find('\r'), std::string::npos) << l;
        }
    }
}

}  // namespace
}  // namespace plenwarth
