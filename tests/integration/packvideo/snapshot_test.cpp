// Preview snapshots cut with the real video tool from real segments, and the
// order of tries against a scripted stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "base/process.hpp"
#include "base/time.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado/snapshots.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/child_stop.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records with the real ffmpeg until segments exist, stops it, then runs the same files through
// the scan, the evidence check and the snapshot path. The steps depend on each other: later checks
// read the segment list taken after the recorder has stopped, and the snapshot call needs the
// files still in place.
TEST(RecordedSegments, TheTestPatternGivesSegmentsEvidenceAndAPreview) {
    const DeziZidadoSection section = test::lavfi_section(320, 240, 15);
    // The loop runs once without a suffix and once with 2. The check on the ending "-2.mp4" below
    // must hold in the second round and fail in the first, so both naming forms are covered.
    for (std::optional<unsigned> suffix : {std::optional<unsigned>{}, std::optional<unsigned>{2}}) {
        SCOPED_TRACE(suffix ? "suffixed names" : "plain names");
        test::TempDir dir;
        const fs::path cam = dir.path() / "cam1";
        fs::create_directories(cam);
        auto args = build_ffmpeg_args_with_ctx(section, cam, source_ctx(section, {}, {}), suffix);
        ASSERT_TRUE(args) << args.error();
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin"};
        argv.insert(argv.end(), args->begin(), args->end());
        // Taken before the spawn and cut to whole seconds, because segment names carry no finer
        // time. A segment started in the same second then does not look older than the recorder.
        const UtcTime spawned = std::chrono::floor<std::chrono::seconds>(system_clock()->now());
        auto child = Child::spawn({.argv = argv});
        ASSERT_TRUE(child) << child.error();
        // Until three segments exist (two of them closed), at most 20 s.
        for (int i = 0; i < 200 && scan_segments(dir.path()).size() < 3; ++i)
            std::this_thread::sleep_for(100ms);
        // SIGINT makes ffmpeg finish the file it is writing, so the last segment can also be read;
        // the cut from segments.back() below relies on that.
        test::stop_child(*child, SIGINT, 10s);

        // Scanned again after the stop, so the list no longer changes during the checks. The
        // ASSERT also guards the later use of back(), which needs a list that is not empty.
        auto segments = scan_segments(dir.path());
        ASSERT_GE(segments.size(), 3U);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_TRUE(segments[i].name.starts_with("cam1/seg-")) << segments[i].name;
            EXPECT_EQ(segments[i].name.ends_with("-2.mp4"), suffix.has_value()) << segments[i].name;
            EXPECT_GE(segments[i].start, spawned - 1s) << segments[i].name;
            // Strictly later, not equal: two segments with the same start would fail here, and so
            // would a list that is not sorted oldest first.
            if (i > 0) {
                EXPECT_GT(segments[i].start, segments[i - 1].start);
            }
        }
        EXPECT_TRUE(frame_evidence_present(segments, spawned));
        // Every segment, not only the first, gives a picture from its end:
        // each starts its own timestamps at zero.
        {
            // The scan ran from the parent folder, so the name already holds "cam1/"; filename()
            // drops it before the name is joined to cam again.
            const fs::path last = cam / fs::path(segments.back().name).filename();
            const fs::path picture = dir.path() / "last.jpg";
            std::vector<std::string> cut = {"/usr/bin/ffmpeg", "-nostdin"};
            for (auto& a : snapshot_ffmpeg_args(last, picture)) cut.push_back(std::move(a));
            auto ran = run_process({.argv = cut, .timeout = 20s});
            ASSERT_TRUE(ran) << ran.error();
            EXPECT_TRUE(ran->success()) << ran->err;
            EXPECT_TRUE(fs::exists(picture)) << last;
        }
        // The same list gives no evidence for a moment one hour ahead, so the check depends on the
        // time passed in and not just on segments being there.
        EXPECT_FALSE(frame_evidence_present(segments, system_clock()->now() + 1h));

        test::write_all(cam / "snapshot.jpg.tmp", "left by a killed try");
        const UtcTime later = system_clock()->now() + 5s;  // every segment closed by then
        auto ok = produce_snapshot_blocking("/usr/bin/ffmpeg", cam, 2, later);
        ASSERT_TRUE(ok) << ok.error();
        std::string jpeg = test::read_all(cam / "snapshot.jpg");
        ASSERT_GT(jpeg.size(), 100U);
        // These three bytes open a JPEG file, so the picture has to be real image data and not
        // just a file of some size.
        EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
        EXPECT_FALSE(fs::exists(cam / "snapshot.jpg.tmp"));
        EXPECT_EQ(scan_segments(cam).size(), segments.size());  // the preview is no segment
    }
}

// Fixture for the tests with a scripted tool. Each test gets its own folder, with the tool beside
// cam_ rather than in it, and one fixed now_ that serves both for file times and as the clock
// given to the snapshot call, so segment ages do not depend on how fast the test runs.
class SnapshotTries : public ::testing::Test {
protected:
    void SetUp() override {
        cam_ = dir_.path() / "cam";
        fs::create_directories(cam_);
    }

    // The fake video tool: each run records its arguments and writes the
    // file its last argument names; run k exits with codes[k] (the last
    // code for later runs).
    fs::path tool(std::vector<int> codes, std::string stderr_text) {
        // With codes {3, 0} the first run fails with 3 and all later ones succeed; with {3} every
        // run fails.
        return test::make_fake_video_tool(dir_.path(), "ffmpeg",
                                          {.exit_codes = std::move(codes),
                                           .stderr_text = std::move(stderr_text),
                                           .file_bytes = "fake jpeg"});
    }

    // Closed segments 10:00 to 10:03 and the one still being written at 10:04.
    void make_segments() {
        // All five files first get an age of 30 s, and 5000 bytes so that they do not count as
        // stubs.
        for (const char* n : kNames) {
            test::write_all(cam_ / n, std::string(5000, 'v'));
            test::set_file_time(cam_ / n, now_ - 30s);
        }
        // Must follow the loop, which would otherwise set the age of the fifth file back to 30 s
        // and leave no segment still being written.
        test::set_file_time(cam_ / kNames[4], now_);
    }

    // The segment each run read.
    static std::vector<std::string> inputs(const fs::path& tool) {
        std::vector<std::string> out;
        for (const auto& run : test::fake_tool_runs(tool)) {
            auto it = std::find(run.begin(), run.end(), "-i");
            // A run without a value after "-i" still adds an entry, "?", so it shows up in the
            // comparison instead of shortening the list.
            out.push_back(it != run.end() && it + 1 != run.end()
                              ? fs::path(*(it + 1)).filename().string()
                              : "?");
        }
        return out;
    }

    // Ordered oldest to newest; the tests use index 4 as the open segment. The dates in the names
    // are fixed and unrelated to now_, so age is set through the file times.
    static constexpr const char* kNames[] = {"seg-20261216T100000.mp4", "seg-20261216T100100.mp4",
                                             "seg-20261216T100200.mp4", "seg-20261216T100300.mp4",
                                             "seg-20261216T100400.mp4"};
    test::TempDir dir_;
    fs::path cam_;
    const UtcTime now_ = std::chrono::floor<std::chrono::seconds>(system_clock()->now());
};

TEST_F(SnapshotTries, NewestFirstAtMostThree) {
    make_segments();
    test::write_all(cam_ / "snapshot.jpg", "old picture");
    auto ffmpeg = tool({3}, "Invalid data found when processing input\n");
    auto r = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit status: 3）：Invalid data found when "
              "processing input");
    // Four segments are closed but only three are tried: 10:03, 10:02, 10:01. The open 10:04 is
    // skipped and 10:00 is never reached.
    EXPECT_EQ(inputs(ffmpeg),
              (std::vector<std::string>{"seg-20261216T100300.mp4", "seg-20261216T100200.mp4",
                                        "seg-20261216T100100.mp4"}));
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "old picture");
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));  // each failed run's file removed
}

TEST_F(SnapshotTries, AnOlderGoodSegmentGivesThePicture) {
    make_segments();
    auto ffmpeg = tool({3, 0}, "");
    auto r = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
    ASSERT_TRUE(r) << r.error();
    // The tries stop at the first success: 10:01 would have been a third candidate but is not
    // read.
    EXPECT_EQ(inputs(ffmpeg),
              (std::vector<std::string>{"seg-20261216T100300.mp4", "seg-20261216T100200.mp4"}));
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "fake jpeg");
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));
    auto runs = test::fake_tool_runs(ffmpeg);
    ASSERT_EQ(runs.size(), 2U);
    // The tool is told to write the temporary name, so snapshot.jpg changes only by the rename
    // after a good run.
    EXPECT_EQ(fs::path(runs[1].back()), cam_ / "snapshot.jpg.tmp");
}

TEST_F(SnapshotTries, ErrorTailsAreTheLastLineMaskedAndCut) {
    make_segments();
    auto ffmpeg = tool({3}, "");
    struct Case {
        const char* why;
        std::string err;
        std::string tail;
    };
    // In the second case, removing one line end from "a\n\n" leaves "a\n", whose last line is
    // empty. In the last case 4 Chinese characters and 170 y make 174 characters, and the cut
    // keeps 4 + 156 = 160. Counting UTF-8 bytes would keep only 148 y, as the four take 12 bytes.
    for (const Case& c : {
             Case{"masked last line, CR LF end", "first\nrtsp://admin:pw@127.0.0.1/x gone\r\n",
                  "rtsp://***@127.0.0.1/x gone"},
             Case{"only the final line end is removed", "a\n\n", ""},
             Case{"no line end", "one line", "one line"},
             Case{"nothing", "", ""},
             Case{"cut to 160", std::string(200, 'x') + "\n", std::string(160, 'x')},
             Case{"cut counts characters", "错误信息" + std::string(170, 'y'),
                  "错误信息" + std::string(156, 'y')},
         }) {
        // Replaces the text the existing tool prints, so one tool serves all cases.
        test::write_all(fs::path(ffmpeg.string() + ".stderr"), c.err);
        auto r = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit status: 3）：" + c.tail)
            << c.why;
    }
}

TEST_F(SnapshotTries, NothingClosedNoToolAndNoRename) {
    auto ffmpeg = tool({0}, "");
    // Only the segment being written.
    test::write_all(cam_ / kNames[4], std::string(5000, 'v'));
    test::set_file_time(cam_ / kNames[4], now_);
    test::write_all(cam_ / "snapshot.jpg", "old picture");
    auto none = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧");
    // Stubs are never tried either.
    test::write_all(cam_ / kNames[0], "tiny");
    // One hour old, so only its size can rule it out.
    test::set_file_time(cam_ / kNames[0], now_ - 1h);
    EXPECT_EQ(produce_snapshot_blocking(ffmpeg, cam_, 60, now_).error(),
              "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧");
    // Covers both calls above: without a usable segment the tool is not even started.
    EXPECT_TRUE(test::fake_tool_runs(ffmpeg).empty());
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "old picture");

    // Overwrites the stub with a full-size file and adds closed segments, so the calls below get
    // as far as starting a tool.
    make_segments();
    auto missing = produce_snapshot_blocking(dir_.path() / "no-such-tool", cam_, 60, now_);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("[SNAP_SPAWN_FAILED] 抽帧进程启动失败："))
        << missing.error();

    // A run that ends well without writing a picture never promotes the
    // temporary file an earlier, killed try left behind.
    auto silent = test::make_fake_video_tool(dir_.path(), "silent", {.writes_files = false});
    // If this file were taken for the result of the run, its text would replace "old picture",
    // which is checked below.
    test::write_all(cam_ / "snapshot.jpg.tmp", "left by a killed try");
    auto empty = produce_snapshot_blocking(silent, cam_, 60, now_);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("[SNAP_WRITE_FAILED] 快照落盘改名失败："))
        << empty.error();
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "old picture");
    // A run without a picture counts as a failed try, so the next segment is still attempted, up
    // to three.
    EXPECT_EQ(test::fake_tool_runs(silent).size(), 3U);

    // The old picture has to go first, since a folder cannot be created where a file has that
    // name.
    fs::remove(cam_ / "snapshot.jpg");
    fs::create_directories(cam_ / "snapshot.jpg" / "taken");  // cannot be replaced
    auto blocked = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("[SNAP_WRITE_FAILED] 快照落盘改名失败："))
        << blocked.error();
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));
    // The earlier calls with this tool ended before starting it, so all three runs belong to the
    // blocked call.
    EXPECT_EQ(test::fake_tool_runs(ffmpeg).size(), 3U);  // a failed rename is a failed try
}

// A cut that a signal ends says which one, in the recorder's form, also for
// a signal the system has no name for.
TEST_F(SnapshotTries, ACutEndedByASignalNamesIt) {
    make_segments();
    // SIGRTMIN may be known only at run time, so the expected text is built from the value; where
    // it is 34, the status reads "signal: 40".
    const int unnamed = SIGRTMIN + 6;
    const struct {
        const char* why;
        int signal;
        std::string status;
    } rows[] = {
        {"a kill", SIGKILL, "signal: 9 (SIGKILL)"},
        {"a signal without a name", unnamed, "signal: " + std::to_string(unnamed)},
    };
    for (const auto& r : rows) {
        // The script writes its line before it kills its own shell through $$, so the error
        // carries both the signal and the text. Each round writes the script anew under the same
        // name.
        const auto ffmpeg = test::make_fake_tool(
            dir_.path(), "dies",
            "echo 'cut short' >&2\nkill -" + std::to_string(r.signal) + " $$\n");
        auto cut = produce_snapshot_blocking(ffmpeg, cam_, 60, now_);
        ASSERT_FALSE(cut) << r.why;
        EXPECT_EQ(cut.error(), "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（" + r.status + "）：cut short")
            << r.why;
    }
}

}  // namespace
}  // namespace plenwarth
