// Preview snapshots cut with the real video tool from real segments, and the
// order of tries against a scripted stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "base/process.hpp"
#include "base/time.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado/snapshots.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void set_mtime(const fs::path& p, UtcTime t) {
    auto ns = t.time_since_epoch().count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                         {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    std::string text = test::read_all(p);
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(RecordedSegments, LavfiGivesSegmentsEvidenceAndAPreview) {
    test::TempDir dir;
    const fs::path cam = dir.path() / "cam1";
    fs::create_directories(cam);
    const UtcTime spawned = std::chrono::floor<std::chrono::seconds>(system_clock()->now());
    // About 7 s of a live test pattern cut every 2 s.
    auto run = run_process({.argv = {"/usr/bin/ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-re",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=320x180:rate=10",
                                     "-t",
                                     "7",
                                     "-c:v",
                                     "mpeg4",
                                     "-g",
                                     "20",
                                     "-force_key_frames",
                                     "expr:gte(t,n_forced*2)",
                                     "-f",
                                     "segment",
                                     "-segment_time",
                                     "2",
                                     "-reset_timestamps",
                                     "1",
                                     "-strftime",
                                     "1",
                                     (cam / "seg-%Y%m%dT%H%M%S.mp4").string()},
                            .timeout = 30s});
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->success()) << run->err;

    auto segments = scan_segments(dir.path());
    ASSERT_GE(segments.size(), 3U);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_TRUE(segments[i].name.starts_with("cam1/seg-")) << segments[i].name;
        EXPECT_GE(segments[i].start, spawned - 1s);
        if (i > 0) EXPECT_GT(segments[i].start, segments[i - 1].start);
    }
    EXPECT_TRUE(frame_evidence_present(segments, spawned));
    EXPECT_FALSE(frame_evidence_present(segments, system_clock()->now() + 1h));

    const UtcTime later = system_clock()->now() + 5s;  // every segment closed by then
    auto ok = produce_snapshot_blocking("/usr/bin/ffmpeg", cam, 2, later);
    ASSERT_TRUE(ok) << ok.error();
    std::string jpeg = test::read_all(cam / "snapshot.jpg");
    ASSERT_GT(jpeg.size(), 100U);
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
    EXPECT_FALSE(fs::exists(cam / "snapshot.jpg.tmp"));
    // The preview is not taken for a segment.
    EXPECT_EQ(scan_segments(cam).size(), segments.size());
}

// A stand-in video tool: it logs its input, fails for inputs named in
// $dir/bad with the error text "<$dir/err> <input name><$dir/end>", and else
// writes its output.
class SnapshotTries : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = test::make_fake_tool(dir_.path(), "ffmpeg",
                                     R"(
log="$(dirname "$0")/calls"
in=""; prev=""
for a in "$@"; do
  if [ "$prev" = "-i" ]; then in="$a"; fi
  prev="$a"; out="$a"
done
echo "$in" >> "$log"
if grep -qxF "$(basename "$in")"
                                     "$(dirname " $0 ")/bad" 2 > / dev / null;
                                     then printf '%s %s' "$(cat " $(dirname "$0") / err
                                         ")"
                                         "$(basename " $in ")" >
                                     &2 cat "$(dirname " $0 ")/end" >
                                     &2 exit 3 fi printf 'JPEG of %s' "$(basename " $in ")" >
                                     "$out") ");
            cam_ = dir_.path() / "cam";
        fs::create_directories(cam_);
        test::write_all(dir_.path() / "err", "Invalid data found when processing input");
        test::write_all(dir_.path() / "end", "\n");
    }

    // Closed segments a, b, c, d (oldest first) and one still being written.
    void make_segments() {
        const char* names[] = {"seg-20261216T100000.mp4", "seg-20261216T100100.mp4",
                               "seg-20261216T100200.mp4", "seg-20261216T100300.mp4",
                               "seg-20261216T100400.mp4"};
        for (const char* n : names) {
            test::write_all(cam_ / n, std::string(5000, 'v'));
            set_mtime(cam_ / n, now_ - 30s);
        }
        set_mtime(cam_ / names[4], now_);
    }

    void mark_bad(std::initializer_list<const char*> names) {
        std::string text;
        for (const char* n : names) text += std::string(n) + "\n";
        test::write_all(dir_.path() / "bad", text);
    }

    std::vector<std::string> tried() {
        std::vector<std::string> out;
        for (auto& l : lines_of(dir_.path() / "calls")) out.push_back(fs::path(l).filename());
        return out;
    }

    test::TempDir dir_;
    fs::path tool_;
    fs::path cam_;
    const UtcTime now_ = std::chrono::floor<std::chrono::seconds>(system_clock()->now());
};

TEST_F(SnapshotTries, NewestFirstAtMostThree) {
    make_segments();
    mark_bad({"seg-20261216T100300.mp4", "seg-20261216T100200.mp4", "seg-20261216T100100.mp4"});
    test::write_all(cam_ / "snapshot.jpg", "old picture");
    auto r = produce_snapshot_blocking(tool_, cam_, 60, now_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit status: 3）：Invalid data found when "
              "processing input seg-20261216T100100.mp4");
    EXPECT_EQ(tried(),
              (std::vector<std::string>{"seg-20261216T100300.mp4", "seg-20261216T100200.mp4",
                                        "seg-20261216T100100.mp4"}));
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "old picture");
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));
}

TEST_F(SnapshotTries, AnOlderGoodSegmentGivesThePicture) {
    make_segments();
    mark_bad({"seg-20261216T100300.mp4"});
    auto r = produce_snapshot_blocking(tool_, cam_, 60, now_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tried(),
              (std::vector<std::string>{"seg-20261216T100300.mp4", "seg-20261216T100200.mp4"}));
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "JPEG of seg-20261216T100200.mp4");
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));
    // The stand-in got the preview arguments, writing to the temporary name.
    auto calls = lines_of(dir_.path() / "calls");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(fs::path(calls[1]), cam_ / "seg-20261216T100200.mp4");
}

TEST_F(SnapshotTries, ErrorTailsAreTheLastLineMaskedAndCut) {
    make_segments();
    mark_bad({"seg-20261216T100300.mp4", "seg-20261216T100200.mp4", "seg-20261216T100100.mp4"});
    const std::string input = " seg-20261216T100100.mp4";  // the stand-in adds the last input
    struct Case {
        const char* why;
        std::string err;
        std::string end;
        std::string tail;
    };
    for (const Case& c : {
             Case{"masked last line, CR LF end", "first\nrtsp://admin:pw@127.0.0.1/x gone", "\r\n",
                  "rtsp://***@127.0.0.1/x gone" + input},
             Case{"only the final line end is removed", "a", "\n\n", ""},
             Case{"no line end", "only line", "", "only line" + input},
             Case{"cut to 160", std::string(200, 'x'), "\n", std::string(160, 'x')},
             Case{"cut counts characters", "错误信息" + std::string(170, 'y'), "\n",
                  "错误信息" + std::string(156, 'y')},
         }) {
        test::write_all(dir_.path() / "err", c.err);
        test::write_all(dir_.path() / "end", c.end);
        auto r = produce_snapshot_blocking(tool_, cam_, 60, now_);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error(), "[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit status: 3）：" + c.tail)
            << c.why;
    }
}

TEST_F(SnapshotTries, NothingClosedNoToolAndNoRename) {
    // Only the segment being written.
    test::write_all(cam_ / "seg-20261216T100400.mp4", std::string(5000, 'v'));
    set_mtime(cam_ / "seg-20261216T100400.mp4", now_);
    test::write_all(cam_ / "snapshot.jpg", "old picture");
    auto none = produce_snapshot_blocking(tool_, cam_, 60, now_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧");
    EXPECT_TRUE(tried().empty());
    EXPECT_EQ(test::read_all(cam_ / "snapshot.jpg"), "old picture");

    // Stubs are never tried either.
    test::write_all(cam_ / "seg-20261216T100000.mp4", "tiny");
    set_mtime(cam_ / "seg-20261216T100000.mp4", now_ - 1h);
    EXPECT_EQ(produce_snapshot_blocking(tool_, cam_, 60, now_).error(),
              "[SNAP_NO_CLOSED_SEGMENT] 暂无已收尾片段可抽帧");

    make_segments();
    auto missing = produce_snapshot_blocking(dir_.path() / "no-such-tool", cam_, 60, now_);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("[SNAP_SPAWN_FAILED] 抽帧进程启动失败："))
        << missing.error();

    fs::remove(cam_ / "snapshot.jpg");
    fs::create_directories(cam_ / "snapshot.jpg" / "taken");  // cannot be replaced
    auto blocked = produce_snapshot_blocking(tool_, cam_, 60, now_);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("[SNAP_WRITE_FAILED] 快照落盘改名失败："))
        << blocked.error();
    EXPECT_FALSE(fs::exists(cam_ / "snapshot.jpg.tmp"));
    EXPECT_EQ(tried().size(), 3U);  // a failed rename is a failed try
}

}  // namespace
}  // namespace plenwarth
