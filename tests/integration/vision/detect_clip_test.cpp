// Evidence clips cut from a camera's ring: every refusal of the cut with a
// fake video tool (its errors, sizes around the limit, a hang past the time
// limit on a manual clock), a real clip from segments the video tool
// recorded, and the clips folder's cap.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>

#include "base/process.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/segment_files.hpp"
#include "vision/detect/sink.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

// Lays segments into the ring of one camera and cuts a clip from them. The tool, its idea of the
// present time and the clock for the time limit are all supplied by the fixture.
class ClipCut : public ::testing::Test {
protected:
    std::shared_ptr<VisionRuntime> runtime(std::optional<fs::path> tool) {
        IngestHooks hooks;
        // The tool is captured by value because the hook is called after this function has
        // returned. An empty optional plays a missing tool.
        hooks.resolve_tool = [tool] { return tool; };
        hooks.tool_now = [this] { return now_; };
        return VisionRuntime::create({ring_root(), 600, 2}, false, false, clock_, nullptr, hooks);
    }
    fs::path ring_root() const { return dir_.path() / "vision-ring"; }
    fs::path ring() const { return ring_dir_for(ring_root(), "cam1"); }
    // Three finished 2 s segments from 60 s before now.
    void three_segments(const std::string& bytes = std::string(65536, 'v')) {
        // The segments start 60, 58 and 56 s before now_ and the last ends at 54 s before it. The
        // usual window, from 61 to 55 s before, overlaps all three.
        for (int i = 0; i < 3; ++i) {
            const auto start = now_ - 60s + std::chrono::seconds{2 * i};
            test::write_segment_file(ring(), start, bytes, start + 2s);
        }
    }
    fs::path clip() const { return dir_.path() / "clips" / "evt-1.mp4"; }
    // The list of segments handed to the tool lies next to the clip and must be gone after every
    // outcome.
    fs::path list() const { return dir_.path() / "clips" / "evt-1.concat.txt"; }

    test::TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Cut down to a whole second, so the segment times derived from it have no fraction, then cast
    // back to nanoseconds for UtcTime.
    UtcTime now_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
};

// Every case compares the full message, and a refusal must leave neither a clip nor a list behind.
TEST_F(ClipCut, RefusalsAndSizes) {
    const std::string big_enough(4097, 'c');
    struct Case {
        const char* why;
        bool segments = true;
        bool tool = true;
        test::FakeVideoTool spec;
        int window_s = 6;
        std::string want;  // empty: success
    };
    // This tool writes a file large enough to be accepted and still exits with 1, so the refusal
    // has to come from the exit code and the written file has to be removed.
    test::FakeVideoTool failing;
    failing.exit_codes = {1};
    // Two lines with trailing white space: the message is to hold just the last one, trimmed, with
    // u:p replaced by ***.
    failing.stderr_text = "first\nrtsp://u:p@10.0.0.9/x: refused \n";
    failing.file_bytes = big_enough;
    test::FakeVideoTool silent_fail;
    silent_fail.exit_codes = {1};
    silent_fail.file_bytes = big_enough;
    test::FakeVideoTool small;
    // The size limit lies between this and the next tool: 4096 bytes are refused, 4097 are
    // accepted.
    small.file_bytes = std::string(4096, 's');
    test::FakeVideoTool ok;
    ok.file_bytes = big_enough;
    for (const auto& c : std::vector<Case>{
             {"an empty window", true, true, ok, 0, "固化时间段不对：结束时间必须晚于开始时间"},
             {"nothing recorded", false, true, ok, 6,
              "这段时间在片段环里没有已收尾的录像（可能还没录到、或已经超出环保留窗口被清掉）"},
             {"no tool", true, false, ok, 6,
              "录像组件异常（ffmpeg 不可用），无法固化片段；已自动记录，请稍后重试或联系支持"},
             {"the tool fails: its last line, masked", true, true, failing, 6,
              "固化失败（exit status: 1）：rtsp://***@10.0.0.9/x: refused"},
             {"the tool fails silently", true, true, silent_fail, 6,
              "固化失败（exit status: 1）："},
             {"4096 bytes are refused", true, true, small, 6,
              "固化出的文件太小，不像有效录像，已丢弃——请换一段时间重试"},
             {"4097 bytes are a clip", true, true, ok, 6, ""},
         }) {
        SCOPED_TRACE(c.why);
        // Without the ring and the clips folder, no case can succeed or fail because of an earlier
        // one's files.
        fs::remove_all(ring());
        fs::remove_all(clip().parent_path());
        if (c.segments) three_segments();
        const auto tool = test::make_fake_video_tool(dir_.path(), "ffmpeg", c.spec);
        auto rt = runtime(c.tool ? std::optional(tool) : std::nullopt);
        // With 6 s the window is 61 to 55 s before now_; with 0 s its end equals its start, which
        // is refused.
        auto got = rt->freeze_clip_for("cam1", clip(), now_ - 61s,
                                       now_ - 61s + std::chrono::seconds{c.window_s});
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, clip());
            EXPECT_EQ(fs::file_size(clip()), 4097u);
            const auto runs = test::fake_tool_runs(tool);
            ASSERT_EQ(runs.size(), 1u);
            // The segments are joined through a list file and copied without encoding them again.
            // In ffmpeg, "-safe 0" lets the list name absolute paths and "-y" overwrites without
            // asking.
            EXPECT_EQ(runs[0],
                      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f",
                                                "concat", "-safe", "0", "-i", list().string(), "-c",
                                                "copy", clip().string()}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want);
            EXPECT_FALSE(fs::exists(clip()));
        }
        EXPECT_FALSE(fs::exists(list()));
    }
}

TEST_F(ClipCut, AHangingToolIsKilledAfterTheLimit) {
    three_segments();
    // The script stores its process id beside itself, so the test can look for the process later,
    // and then sleeps far longer than the test waits.
    const auto tool = test::make_fake_tool(
        dir_.path(), "ffmpeg",
        "echo $$ > \"$0.pid\"\necho 'Press [q] to stop' >&2\necho 'stuck on input' >&2\n"
        "sleep 300 & wait $!\n");
    auto rt = runtime(tool);
    // The cut blocks until the clock reaches its limit, so it runs on another thread while this
    // one moves the clock.
    auto cut = std::async(std::launch::async, [&] {
        return rt->freeze_clip_for("cam1", clip(), now_ - 61s, now_ - 55s);
    });
    // The cut waits on the clock for its limit.
    ASSERT_TRUE(eventually([&] {
        const auto next = clock_->next_deadline();
        return clock_->pending_waits() == 1 && next && *next - clock_->mono() == kClipCutLimit;
    }));
    // One second before the limit the cut must still be running, which is given 200 ms of real
    // time to prove otherwise.
    clock_->advance(kClipCutLimit - 1s);
    EXPECT_EQ(cut.wait_for(200ms), std::future_status::timeout);
    clock_->advance(1s);
    ASSERT_EQ(cut.wait_for(20s), std::future_status::ready);
    auto got = cut.get();
    ASSERT_FALSE(got);
    // The reason is "timeout" in place of an exit status, followed by the last line the tool
    // wrote.
    EXPECT_EQ(got.error(), "固化失败（timeout）：stuck on input");
    pid_t pid = 0;
    std::ifstream(tool.string() + ".pid") >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just looks the process up. ESRCH means it has ended and been
    // reaped, since a zombie would still be found.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    EXPECT_FALSE(fs::exists(list()));
}

TEST_F(ClipCut, ARealClipFromRecordedSegments) {
    // One 2 s recording of the video tool, laid into the ring three times.
    const std::string bytes = test::test_pattern_mp4(dir_.path());
    ASSERT_FALSE(bytes.empty());
    three_segments(bytes);

    // No hooks and no manual clock here: the real tool is used, and the segment times lie about a
    // minute before the system's time.
    auto rt = VisionRuntime::create({ring_root(), 600, 2}, false, false);
    auto got = rt->freeze_clip_for("cam1", clip(), now_ - 61s, now_ - 55s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(test::segment_plays(*got));
    // Larger than one recording, so more than a single segment went into the clip.
    EXPECT_GT(fs::file_size(*got), bytes.size());
    EXPECT_FALSE(fs::exists(list()));
}

TEST(PruneClips, OldestGoFirstWithinFilesAndBytes) {
    test::TempDir dir;
    const auto t0 = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - 1h);
    // clip-0 oldest … clip-5 newest, 100 bytes each.
    auto lay = [&] {
        // Laid afresh for each case, because pruning deletes files.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        for (int i = 0; i < 6; ++i) {
            // The newest clip is created first, so the order of creation is the reverse of the
            // file times. Pruning by creation order would leave the wrong files.
            const auto p = dir.path() / fmt::format("clip-{}.mp4", 5 - i);
            std::ofstream(p) << std::string(100, 'x');
            test::set_file_time(p, t0 + std::chrono::minutes{5 - i});
        }
    };
    struct Case {
        std::size_t max_files;
        std::uintmax_t max_bytes;
        std::optional<std::string> keep;
        std::vector<std::string> left;
    };
    // With 250 bytes two clips of 100 fit and a third would make 300, so two stay even where three
    // files are allowed. The kept clip survives limits of zero. It also counts: with one file
    // allowed and clip-0 kept, the five newer ones go.
    for (const auto& c : std::vector<Case>{
             {6,
              600,
              std::nullopt,
              {"clip-0.mp4", "clip-1.mp4", "clip-2.mp4", "clip-3.mp4", "clip-4.mp4", "clip-5.mp4"}},
             {4, 600, std::nullopt, {"clip-2.mp4", "clip-3.mp4", "clip-4.mp4", "clip-5.mp4"}},
             {6, 250, std::nullopt, {"clip-4.mp4", "clip-5.mp4"}},
             {3, 250, std::nullopt, {"clip-4.mp4", "clip-5.mp4"}},
             {0, 0, "clip-5.mp4", {"clip-5.mp4"}},
             {1, 600, "clip-0.mp4", {"clip-0.mp4"}},
         }) {
        SCOPED_TRACE(testing::Message() << c.max_files << " files, " << c.max_bytes << " bytes");
        lay();
        std::optional<fs::path> keep;
        if (c.keep) keep = dir.path() / *c.keep;
        // The return value is the number of files removed, so 6 laid minus those left.
        EXPECT_EQ(prune_clips(dir.path(), keep, c.max_files, c.max_bytes), 6 - c.left.size());
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path()))
            left.push_back(e.path().filename());
        // A directory iterator has no fixed order, so the names are sorted before the comparison.
        std::ranges::sort(left);
        EXPECT_EQ(left, c.left);
    }
    // A folder that does not exist is no error and counts as nothing removed.
    EXPECT_EQ(prune_clips(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace plenwarth
