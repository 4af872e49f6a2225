// The analysis frame pump against fake video tools on a manual clock (start
// failures, quick exits, garbage, several images in one write, silence, a
// long run, a stop) and against the real video tool on the RTSP stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "base/stoppable_task.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/rtsp_lavfi.hpp"
#include "vision/detect/frame_pump.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
    return *encode_jpeg_rgb(std::string(std::size_t{w} * h * 3, '\x60'), w, h);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class PumpFixture : public ::testing::Test {
protected:
    // A runtime whose tool is `tool` (none: no working tool), holding the row
    // of "cam1" unless `with_row` is false. Ingest is off: only the pump runs.
    void start(std::optional<fs::path> tool, bool with_row = true,
               std::shared_ptr<Clock> clock = nullptr) {
        IngestHooks hooks;
        hooks.resolve_tool = [this, tool]() -> std::optional<fs::path> {
            if (no_tool_first_ && !no_tool_seen_.exchange(true)) return std::nullopt;
            return tool;
        };
        rt_ = VisionRuntime::create({dir_.path() / "ring", 600, 60}, false, false,
                                    clock ? clock : clock_, nullptr, hooks);
        if (with_row) {
            VisionCameraRow r;
            r.id = "cam1";
            r.adapter_code = "generic_rtsp";
            r.source_ref = "127.0.0.1:8554/ch2";
            rt_->set_rows({r});
        }
        task_ = StoppableTask([slot = slot_, rt = rt_](std::stop_token stop) {
            run_frame_pump(slot, rt, "cam1", stop);
        });
    }
    // Waits until the pump is in a wait of exactly `d` on the manual clock.
    bool in_wait_of(std::chrono::seconds d) {
        return eventually([&] {
            const auto next = clock_->next_deadline();
            return clock_->pending_waits() == 1 && next && *next - clock_->mono() == d;
        });
    }
    void TearDown() override {
        task_.request_stop();
        EXPECT_TRUE(task_.wait_finished(*system_clock(), 20s));
    }

    test::TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
    std::shared_ptr<VisionRuntime> rt_;
    StoppableTask task_;
    bool no_tool_first_ = false;
    std::atomic<bool> no_tool_seen_{false};
};

TEST_F(PumpFixture, FailedAttemptsBackOffOnTheLadder) {
    const fs::path not_exec = dir_.path() / "ffmpeg";
    test::write_all(not_exec, "not a program");
    struct Case {
        const char* why;
        bool with_row;
        std::optional<std::string> refusal;
        bool no_tool_first;
        std::string log;
    };
    for (const auto& c : std::vector<Case>{
             {"no row", false, std::nullopt, false,
              "debug vision detect pump: 相机 cam1 "
              "分析入参不可用：没有找到这台摄像头（cam1），请先登记"},
             {"a refused row", true, std::string(kRowLoginRefusalNote), false,
              fmt::format("debug vision detect pump: 相机 cam1 分析入参不可用：{}",
                          kRowLoginRefusalNote)},
             {"a tool that cannot start, after a missing tool", true, std::nullopt, true,
              "warning vision detect pump: 相机 cam1 ffmpeg 启动失败：Permission denied"},
         }) {
        SCOPED_TRACE(c.why);
        test::LogCapture log;
        clock_ = std::make_shared<ManualClock>();
        no_tool_first_ = c.no_tool_first;
        no_tool_seen_ = false;
        start(not_exec, c.with_row);
        if (c.refusal) {
            auto rows = rt_->rows();
            rows[0].refusal_note = *c.refusal;
            rt_->set_rows(rows);
        }
        if (c.no_tool_first) {
            // No working tool: 30 s, and the count stays where it was.
            ASSERT_TRUE(in_wait_of(30s));
            clock_->advance(30s);
        }
        for (int s : {1, 1, 2, 4, 8, 16, 32, 60, 60}) {
            ASSERT_TRUE(in_wait_of(std::chrono::seconds{s})) << s;
            clock_->advance(std::chrono::seconds{s});
        }
        EXPECT_GT(log.count(c.log), 0u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
        task_.request_stop();
        ASSERT_TRUE(task_.wait_finished(*system_clock(), 10s));
    }
}

TEST_F(PumpFixture, PublishesTheLastDecodableImageOfARead) {
    test::FakeVideoTool spec;
    spec.writes_files = false;
    // Garbage, a 2x2, a 4x4 and one that does not decode, in one write.
    spec.stdout_bytes = "junk" + jpeg_of(2, 2) + jpeg_of(4, 4) + "\xFF\xD8not a jpeg\xFF\xD9";
    const auto tool = test::make_fake_video_tool(dir_.path(), "ffmpeg", spec);
    start(tool);
    // The run ends with the tool: one failure, then d(1).
    ASSERT_TRUE(in_wait_of(1s));
    EXPECT_EQ(slot_->frames(), 1u);
    auto latest = slot_->copy();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->frame->width, 4u);
    EXPECT_EQ(latest->stored_at, clock_->mono());

    // Every run: the input arguments of the analysis stream, then the fixed outputs.
    auto runs = test::fake_tool_runs(tool);
    ASSERT_EQ(runs.size(), 1u);
    VisionCameraRow row = rt_->rows()[0];
    auto want = *rt_->analysis_args_for(row.to_spec(std::nullopt));
    for (auto& a : pump_output_args()) want.push_back(a);
    EXPECT_EQ(runs[0], want);

    // Quick exits climb the ladder: 1 (above), 2, 4.
    clock_->advance(1s);
    ASSERT_TRUE(in_wait_of(2s));
    clock_->advance(2s);
    ASSERT_TRUE(in_wait_of(4s));
    EXPECT_EQ(slot_->frames(), 3u);
    EXPECT_FALSE(fs::exists(fs::current_path() / "pipe:1"));
}

TEST_F(PumpFixture, GarbageAloneGivesNoFrame) {
    test::FakeVideoTool spec;
    spec.writes_files = false;
    spec.stdout_bytes = std::string(100000, '\x11') + "\xFF\xD8\xD9" + std::string(10, 'x');
    start(test::make_fake_video_tool(dir_.path(), "ffmpeg", spec));
    ASSERT_TRUE(in_wait_of(1s));
    EXPECT_EQ(slot_->frames(), 0u);
    EXPECT_FALSE(slot_->copy());
}

// An exiting station starts no tool, but the pump stays on its ladder: once
// the exit is called off (a restart whose exec failed), the tool runs again.
TEST_F(PumpFixture, AnExitCalledOffStartsTheToolAgain) {
    test::FakeVideoTool spec;
    spec.writes_files = false;
    spec.stdout_bytes = jpeg_of(4, 4);
    const auto tool = test::make_fake_video_tool(dir_.path(), "ffmpeg", spec);
    begin_station_exit();
    struct CallOff {
        ~CallOff() { cancel_station_exit(); }
    } call_off;
    start(tool);
    for (int s : {1, 1, 2}) {
        ASSERT_TRUE(in_wait_of(std::chrono::seconds{s})) << s;
        clock_->advance(std::chrono::seconds{s});
    }
    ASSERT_TRUE(in_wait_of(4s));
    EXPECT_TRUE(test::fake_tool_runs(tool).empty());
    EXPECT_EQ(slot_->frames(), 0u);

    cancel_station_exit();
    clock_->advance(4s);
    // The tool runs, publishes its frame and ends: one more failure, d(5).
    ASSERT_TRUE(in_wait_of(16s));
    EXPECT_EQ(test::fake_tool_runs(tool).size(), 1u);
    EXPECT_EQ(slot_->frames(), 1u);
}

// A tool that writes its pid, then `body`.
fs::path pid_tool(const fs::path& dir, std::string_view body) {
    return test::make_fake_tool(dir, "ffmpeg", fmt::format("echo $$ > \"$0.pid\"\n{}", body));
}
pid_t read_pid(const fs::path& tool) {
    pid_t pid = 0;
    std::ifstream(tool.string() + ".pid") >> pid;
    return pid;
}

TEST_F(PumpFixture, ASilentToolLivesThirtySecondsAndIsKilledAtSixty) {
    const auto tool = pid_tool(dir_.path(), "exec sleep 300");
    start(tool);
    // Reading: the exit check (10 s) and the silence limit (60 s) are pending.
    ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 2; }));
    ASSERT_TRUE(eventually([&] { return read_pid(tool) > 0; }));
    const pid_t pid = read_pid(tool);
    for (int i = 0; i < 5; ++i) {  // 50 s: alive, looked at every 10 s
        clock_->advance(10s);
        ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 2; }));
    }
    EXPECT_FALSE(process_gone(pid));
    clock_->advance(10s);
    // Killed, reaped, and counted as a failure: d(1).
    ASSERT_TRUE(in_wait_of(1s));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(PumpFixture, ALongRunResetsTheCountAndAStopKillsTheTool) {
    const auto jpeg = dir_.path() / "frame.jpg";
    test::write_all(jpeg, jpeg_of(8, 8));
    const auto stop_file = dir_.path() / "end";
    const auto tool = pid_tool(
        dir_.path(),
        fmt::format("i=0\nwhile [ ! -e '{}' ] && [ $i -lt 4000 ]; do cat '{}'; sleep 0.05; "
                    "i=$((i+1)); done\n",
                    stop_file.string(), jpeg.string()));
    start(tool);
    // 125 s of a streaming tool: never silent for 60 s.
    for (int i = 0; i < 5; ++i) {
        const auto seen = slot_->frames();
        ASSERT_TRUE(eventually([&] { return slot_->frames() > seen; }));
        clock_->advance(25s);
    }
    test::write_all(stop_file, "");
    ASSERT_TRUE(in_wait_of(1s));  // n = 1 after a long run
    clock_->advance(1s);
    ASSERT_TRUE(in_wait_of(2s));  // the next run ends at once: n = 2
    fs::remove(stop_file);
    clock_->advance(2s);
    ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == 2 && read_pid(tool) > 0; }));
    const auto seen = slot_->frames();
    ASSERT_TRUE(eventually([&] { return slot_->frames() > seen; }));
    const pid_t pid = read_pid(tool);
    task_.request_stop();
    ASSERT_TRUE(task_.wait_finished(*system_clock(), 10s));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(clock_->pending_waits(), 0u);  // no back-off after a stop
}

// Our own children named `comm`.
int children_named(std::string_view comm) {
    int n = 0;
    for (const auto& p : test::list_processes())
        if (p.ppid == ::getpid() && p.comm == comm) ++n;
    return n;
}

TEST(PumpRtsp, FramesFromTheStandInAndARestartAfterItDies) {
    test::TempDir dir;
    auto first = std::make_unique<test::RtspLavfi>();
    ASSERT_TRUE(first->ready());
    auto rt = VisionRuntime::create({dir.path() / "ring", 600, 60}, false, false);
    auto row_at = [](const std::string& address) {
        VisionCameraRow r;
        r.id = "cam1";
        r.adapter_code = "generic_rtsp";
        r.source_ref = address;
        return r;
    };
    rt->set_rows({row_at(first->address("/ch2"))});
    auto slot = std::make_shared<FrameSlot>();
    StoppableTask task(
        [slot, rt](std::stop_token stop) { run_frame_pump(slot, rt, "cam1", stop); });

    ASSERT_TRUE(eventually([&] { return slot->frames() >= 3; }, 30s));
    auto latest = slot->copy();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->frame->width, 320u);
    EXPECT_EQ(latest->frame->height, 180u);

    // The stand-in dies; the tool ends, and the next attempt reads the new row.
    first->kill();
    test::RtspLavfi second;
    ASSERT_TRUE(second.ready());
    rt->set_rows({row_at(second.address("/ch2"))});
    const auto seen = slot->frames();
    EXPECT_TRUE(eventually([&] { return slot->frames() > seen + 2; }, 40s));

    task.request_stop();
    ASSERT_TRUE(task.wait_finished(*system_clock(), 15s));
    EXPECT_EQ(children_named("ffmpeg"), 0);
}

}  // namespace
}  // namespace plenwarth
