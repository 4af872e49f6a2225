// The ingest runtime and its tasks with a fake video tool: which cameras run,
// restarts, the back-off ladder on a manual clock, exit messages, the missing
// tool, planned restarts and stops.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/log_field.hpp"
#include "base/stoppable_task.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"
#include "vision/vision_ingest.hpp"
#include "vision/vision_ingest/source_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::fake_tool_runs;
using test::LogCapture;
using test::TempDir;

class IngestFakeTool : public ::testing::Test {
protected:
    fs::path ring() const { return dir_.path() / "vision-ring"; }

    std::shared_ptr<VisionRuntime> runtime(const test::FakeVideoTool& spec,
                                           std::function<bool()> tool_present = {}) {
        tool_ = test::make_fake_video_tool(dir_.path(), "ffmpeg", spec);
        IngestHooks hooks;
        hooks.resolve_tool = [tool = tool_, tool_present]() -> std::optional<fs::path> {
            if (tool_present && !tool_present()) return std::nullopt;
            return tool;
        };
        rt_ = VisionRuntime::create({ring(), 600, 60}, true, false, clock_, nullptr, hooks);
        return rt_;
    }
    // Runs of the tool whose output pattern lies in the camera's ring folder.
    std::vector<std::vector<std::string>> runs_for(std::string_view id) const {
        const auto folder = ring_dir_for(ring(), id).string() + "/";
        std::vector<std::vector<std::string>> out;
        for (const auto& run : fake_tool_runs(tool_))
            if (std::ranges::any_of(run,
                                    [&](const std::string& a) { return a.starts_with(folder); }))
                out.push_back(run);
        return out;
    }
    std::size_t runs_of(std::string_view id) const { return runs_for(id).size(); }
    std::vector<std::string> last_run_of(std::string_view id) const {
        auto runs = runs_for(id);
        return runs.empty() ? std::vector<std::string>{} : runs.back();
    }
    static VisionCameraRow row(std::string id, std::string ref,
                               std::string adapter = "generic_rtsp") {
        VisionCameraRow r;
        r.id = std::move(id);
        r.adapter_code = std::move(adapter);
        r.source_ref = std::move(ref);
        return r;
    }
    void TearDown() override {
        if (rt_) rt_->shutdown_for_tests();
    }

    TempDir dir_;
    fs::path tool_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<VisionRuntime> rt_;
};

bool has_arg(const std::vector<std::string>& run, std::string_view arg) {
    return std::ranges::find(run, arg) != run.end();
}

test::FakeVideoTool running_on() {
    test::FakeVideoTool t;
    t.sleep_seconds = 600;
    t.writes_files = false;
    return t;
}

TEST_F(IngestFakeTool, WhichRowsRunAndWhatRestartsThem) {
    auto rt = runtime(running_on());
    auto refused = row("D", "rtsp://127.0.0.1:9/d");
    refused.refusal_note = std::string(kRowLoginRefusalNote);
    auto capital = row("B", "rtsp://127.0.0.1:9/b");
    capital.status = "Disabled";
    auto off = row("C", "rtsp://127.0.0.1:9/c");
    off.status = "disabled";
    const std::vector<VisionCameraRow> rows{row("A", "rtsp://127.0.0.1:9/a"),
                                            capital,
                                            off,
                                            refused,
                                            row("E", "rtsp://127.0.0.1:9/first"),
                                            row("E", "rtsp://127.0.0.1:9/second")};
    rt->set_rows(rows);
    EXPECT_EQ(rt->slot_ids(), (std::vector<std::string>{"A", "B", "E"}))
        << "only the exact text disabled and a refused row stay out";
    ASSERT_TRUE(
        eventually([&] { return runs_of("A") == 1 && runs_of("B") == 1 && runs_of("E") == 1; }));
    EXPECT_TRUE(has_arg(last_run_of("E"), "rtsp://127.0.0.1:9/second"))
        << "the later row of an id wins";

    // A new password restarts that camera only.
    rt->set_secrets({{"A", RtspCredentials{"u", "new-pw"}}});
    rt->set_rows(rows);
    ASSERT_TRUE(eventually([&] { return runs_of("A") == 2; }));
    EXPECT_EQ(runs_of("B"), 1U);
    EXPECT_EQ(runs_of("E"), 1U);
    EXPECT_TRUE(has_arg(last_run_of("A"), "rtsp://u:new-pw@127.0.0.1:9/a"));

    // A new segment length restarts every camera.
    rt->configure(600, 30, true, false);
    rt->set_rows(rows);
    ASSERT_TRUE(
        eventually([&] { return runs_of("A") == 3 && runs_of("B") == 2 && runs_of("E") == 2; }));

    // Ingest switched off keeps the rows and stops everything.
    rt->configure(600, 30, false, false);
    rt->set_rows(rows);
    EXPECT_TRUE(rt->slot_ids().empty());
    EXPECT_EQ(rt->rows(), rows);
}

TEST_F(IngestFakeTool, ATaskThatEndedIsStartedAgainWithTheSameFingerprint) {
    auto rt = runtime(running_on());
    // The ring root is a file: the task cannot make its folder and ends.
    std::ofstream(ring()) << "not a folder";
    const std::vector<VisionCameraRow> rows{row("A", "rtsp://127.0.0.1:9/a")};
    rt->set_rows(rows);
    ASSERT_TRUE(eventually([&] { return rt->task_finished("A") == true; }));
    EXPECT_EQ(rt->status("A")->state, IngestState::Error);
    EXPECT_TRUE(rt->status("A")->detail.starts_with("片段环目录创建失败："))
        << rt->status("A")->detail;
    fs::remove(ring());
    rt->set_rows(rows);
    ASSERT_TRUE(eventually([&] { return runs_of("A") == 1; }));
    EXPECT_EQ(rt->status("A")->state, IngestState::Running);
}

// The task on its own, with a status the test keeps after the stop.
struct OwnTask {
    SharedSourceStatus status = std::make_shared<Guarded<VisionSourceStatus>>();
    StoppableTask task;
    OwnTask(std::shared_ptr<VisionRuntime> rt, VisionSourceSpec spec) {
        task = StoppableTask([rt, spec, st = status](std::stop_token stop) {
            run_source_ingest(spec, rt->settings(), rt, st, stop);
        });
    }
};

VisionSourceSpec rtsp_spec(std::string id, std::string ref) {
    VisionSourceSpec s;
    s.camera_id = std::move(id);
    s.adapter_code = "generic_rtsp";
    s.source_ref = std::move(ref);
    return s;
}

TEST_F(IngestFakeTool, BackOffLadderTailAndMaskedMessageThenAStopInTheLongWait) {
    LogCapture log;
    test::FakeVideoTool failing;
    failing.exit_codes = {1};
    failing.writes_files = false;
    // 50 lines: an error line 41 lines before the end (out of the kept 40,
    // with the empty lines counted), the last line naming the address.
    for (int i = 0; i < 9; ++i) failing.stderr_text += "noise\n";
    failing.stderr_text += "Connection error early\n";
    for (int i = 0; i < 39; ++i) failing.stderr_text += i % 2 ? "\n" : "frame\n";
    failing.stderr_text += "last packet from rtsp://u:secret@127.0.0.1:9/x\n";
    auto rt = runtime(failing);
    OwnTask own(rt, rtsp_spec("cam1", "rtsp://u:secret@127.0.0.1:9/x"));

    // Failure counts 1 to 7.
    const std::vector<int> waits{1, 2, 4, 8, 16, 32, 60};
    for (std::size_t n = 1; n <= waits.size(); ++n) {
        const auto line = fmt::format(
            "vision ingest: 源 cam1 ffmpeg 退出（连续失败 {}），{}s 后重启", n, waits[n - 1]);
        ASSERT_TRUE(log.wait_for(line, 20s))
            << line << "\n"
            << fmt::format("{}", fmt::join(log.lines(), "\n")) << "\n"
            << own.status->get().detail << " pending " << clock_->pending_waits();
        ASSERT_TRUE(test::parked(*clock_));
        EXPECT_EQ(*clock_->next_deadline() - clock_->mono(), std::chrono::seconds{waits[n - 1]});
        if (n < waits.size()) clock_->advance(std::chrono::seconds{waits[n - 1]});
    }
    const auto st = own.status->get();
    EXPECT_EQ(st.state, IngestState::Starting);
    EXPECT_TRUE(st.detail.starts_with("拉流进程意外退出（exit status: 1）：")) << st.detail;
    EXPECT_NE(st.detail.find("（ffmpeg 报错：last packet from rtsp://***@127.0.0.1:9/x）"),
              std::string::npos)
        << "the last line of a 40-line tail, masked: " << st.detail;
    EXPECT_EQ(st.detail.find("secret"), std::string::npos);
    EXPECT_EQ(st.detail.find("early"), std::string::npos) << "the 41st line from the end is gone";
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

    // A stop in the 60 s wait ends the task at once with "已停止".
    own.task.request_stop();
    ASSERT_TRUE(own.task.wait_finished(*system_clock(), 10s));
    EXPECT_EQ(own.status->get().state, IngestState::Stopped);
    EXPECT_EQ(own.status->get().detail, "已停止");
}

// A camera id comes from the cloud: written into a log line as a log field,
// it can never start a line of its own.
TEST_F(IngestFakeTool, ACameraIdFromTheCloudIsALogField) {
    LogCapture log;
    test::FakeVideoTool failing;
    failing.exit_codes = {1};
    failing.writes_files = false;
    auto rt = runtime(failing);
    const std::string id = "cam1\nerror forged line";
    OwnTask own(rt, rtsp_spec(id, "rtsp://127.0.0.1:9/x"));
    const auto line =
        fmt::format("vision ingest: 源 {} ffmpeg 退出（连续失败 1），1s 后重启", log_field(id));
    ASSERT_TRUE(log.wait_for(line, 20s)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    for (const auto& l : log.lines()) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    own.task.request_stop();
    ASSERT_TRUE(own.task.wait_finished(*system_clock(), 10s));
}

TEST_F(IngestFakeTool, ASignalEndIsNamedAndAMissingToolIsLoggedOncePerStreak) {
    LogCapture log;
    std::atomic<bool> present{false};
    auto rt = runtime(running_on(), [&] { return present.load(); });
    // A tool that dies by a signal.
    tool_ = test::make_fake_tool(dir_.path(), "ffmpeg-sig",
                                 "echo 'fatal error reading rtsp://u:pw@127.0.0.1:9/x' >&2\n"
                                 "kill -9 $$\n");
    IngestHooks hooks;
    hooks.resolve_tool = [&, tool = tool_]() -> std::optional<fs::path> {
        if (!present) return std::nullopt;
        return tool;
    };
    rt_ = VisionRuntime::create({ring(), 600, 60}, true, false, clock_, nullptr, hooks);
    OwnTask own(rt_, rtsp_spec("cam1", "rtsp://127.0.0.1:9/x"));

    const std::string missing = "vision_ingest: ffmpeg 全部候选不可用（";
    ASSERT_TRUE(log.wait_for(missing, 20s));
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_EQ(own.status->get().state, IngestState::Error);
    EXPECT_TRUE(own.status->get().detail.starts_with("录像组件异常（ffmpeg 不可用）"));
    clock_->advance(30s);
    ASSERT_TRUE(test::parked(*clock_));
    clock_->advance(30s);
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_EQ(log.count(missing), 1U) << "one line per streak";

    present = true;
    clock_->advance(30s);
    ASSERT_TRUE(log.wait_for("ffmpeg 退出（连续失败 1）", 20s));
    const auto detail = own.status->get().detail;
    EXPECT_TRUE(detail.starts_with("拉流进程意外退出（signal: 9 (SIGKILL)）：")) << detail;
    EXPECT_NE(detail.find("rtsp://***@127.0.0.1:9/x"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("pw@"), std::string::npos);

    present = false;
    ASSERT_TRUE(test::parked(*clock_));
    clock_->advance(1s);
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_EQ(log.count(missing), 2U) << "a new streak logs again";
    own.task.request_stop();
    ASSERT_TRUE(own.task.wait_finished(*system_clock(), 10s));
}

TEST_F(IngestFakeTool, LiveForkAndANameAheadRestartAtOnceUncounted) {
    LogCapture log;
    auto rt = runtime(running_on());
    auto uvc = row("U", "0", "hub_uvc");
    rt->set_rows({uvc});
    ASSERT_TRUE(eventually([&] { return runs_of("U") == 1; }));
    ASSERT_TRUE(test::parked(*clock_));

    rt->set_live_request("U", LiveRequest{"s1", "rtsp://127.0.0.1:8554/cam/U"});
    clock_->advance(2s);
    ASSERT_TRUE(eventually([&] { return runs_of("U") == 2; }));
    EXPECT_EQ(last_run_of("U").back(), "rtsp://127.0.0.1:8554/cam/U") << "the fork follows";
    EXPECT_EQ(log.count("直播分流请求变化，计划内重启重拼参数（不计失败、不退避）"), 1U);

    // A segment named ahead of the tool's clock: the next tick restarts the
    // tool on the next free suffix.
    ASSERT_TRUE(test::parked(*clock_));
    const auto folder = ring_dir_for(ring(), "U");
    test::write_segment(folder, system_clock()->now() + 1h, 9000, system_clock()->now());
    clock_->advance(2s);
    ASSERT_TRUE(eventually([&] { return runs_of("U") == 3; }));
    const auto run = last_run_of("U");
    const auto pattern = std::ranges::find(run, (folder / "seg-%Y%m%dT%H%M%S-2.mp4").string());
    EXPECT_NE(pattern, run.end()) << "named with -2";
    EXPECT_EQ(log.count("ffmpeg 退出"), 0U) << "planned restarts are not failures";
    EXPECT_EQ(rt->status("U")->state, IngestState::Running);
}

}  // namespace
}  // namespace plenwarth
