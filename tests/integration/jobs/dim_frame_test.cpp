// The evidence frame of a measurement request: cut from a camera's recorded
// segments by the real video tool or a scripted one; the tool's private
// output folder never outlives a grab.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "config/dezizidado_section.hpp"
#include "jobs/dim_run.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth::dimjobs::test {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using plenwarth::test::FakeVideoTool;

class DimFrameTest : public plenwarth::test::SandboxTest {
protected:
    DimFrameTest() {
        fs::create_directories(tmp_);
        section_.segments_dir = (home() / "segments").string();
        section_.camera_id = "cam-1";
    }
    bool tmp_empty() const { return fs::is_empty(tmp_); }

    fs::path tmp_ = home() / "tmp";
    plenwarth::test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    ManualClock clock_{UtcTime{sys_days{2026y / March / 1} + 8h}};
    DeziZidadoSection section_;
};

TEST_F(DimFrameTest, AClosedSegmentGivesAJpegFromTheRealTool) {
    fs::create_directories(home() / "scratch");
    const auto mp4 = plenwarth::test::test_pattern_mp4(home() / "scratch", 2);
    ASSERT_FALSE(mp4.empty());
    const UtcTime now = clock_.now();
    const fs::path root = section_.segments_dir;
    plenwarth::test::write_segment_file(root, now - 200s, mp4, now - 140s);
    plenwarth::test::write_segment_file(root, now - 140s, mp4, now - 80s);
    plenwarth::test::ScopedEnv tool{"TREVOLAN_FFMPEG", "/usr/bin/ffmpeg"};
    auto frame = grab_frame_for_timestamp(section_, "cam-1", now - 200s + 1234ms, clock_);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_GE(frame->size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), 0xD8);
    EXPECT_TRUE(tmp_empty());
}

TEST_F(DimFrameTest, GrabsThatCannotGiveAFrameSayWhy) {
    struct Case {
        const char* name;
        const char* camera;
        bool still_recording;               // the only segment modified just now
        std::optional<FakeVideoTool> tool;  // none: no tool is reached
        std::string error;
    };
    FakeVideoTool not_jpeg;
    not_jpeg.file_bytes = "GIF89a";
    FakeVideoTool fails;
    fails.exit_codes = {0, 1};  // "-version" passes, the cut fails
    fails.stderr_text = "first line\nbad input at 0x1\n";
    fails.writes_files = false;
    const Case cases[] = {
        {"no-segment-of-camera", "cam-9", false, std::nullopt, kNoClosedSegment},
        {"first-segment-still-recording", "cam-1", true, std::nullopt, kNoClosedSegment},
        {"not-jpeg", "cam-1", false, not_jpeg, kNotJpeg},
        {"tool-fails", "cam-1", false, fails, "抽帧失败（exit status: 1）：bad input at 0x1"},
    };
    // The scripted tool also writes a file named by its "-version" run's
    // argument: keep it in the sandbox.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = home() / c.name;
        section_.segments_dir = root.string();
        const UtcTime now = clock_.now();
        plenwarth::test::write_segment(root, now - 100s, 5000, c.still_recording ? now : now - 70s);
        std::optional<plenwarth::test::ScopedEnv> env;
        if (c.tool)
            env.emplace(
                "TREVOLAN_FFMPEG",
                plenwarth::test::make_fake_video_tool(home() / "tools", c.name, *c.tool).string());
        auto frame = grab_frame_for_timestamp(section_, c.camera, now - 90s, clock_);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), c.error);
        EXPECT_TRUE(tmp_empty());
        if (c.tool) {
            const auto runs = plenwarth::test::fake_tool_runs(home() / "tools" / c.name);
            ASSERT_EQ(runs.size(), 2u);
            // The cut: 10 s into the segment, scaled to 960 wide, one frame.
            const auto& args = runs[1];
            ASSERT_GE(args.size(), 5u);
            EXPECT_EQ(args[3], "-ss");
            EXPECT_EQ(std::stod(args[4]), 10.0);
        }
    }
    fs::current_path(old_cwd);
}

}  // namespace
}  // namespace plenwarth::dimjobs::test
