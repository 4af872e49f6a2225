// The recorder's pure parts: restart delays, the ladder of one task across its
// children (failures, fuses, reopen stage), quality labels, and the reader of
// a child's standard error.
#include "packvideo/dezizidado/recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace plenwarth {
namespace {

using K = FfmpegFailureKind;

// The delay starts at 3 seconds and doubles with each failure: 3 * 2^(n-1), so 5 failures give 48
// and 6 would give 96, cut to 60. Zero counts as one. The largest count must also give 60, so the
// doubling may not overflow on the way.
TEST(RecorderLadderTest, RestartDelayGrowsAndCapsAtSixty) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows = {
        {0, 3},  {1, 3},  {2, 6},  {3, 12},  {4, 24},
        {5, 48}, {6, 60}, {7, 60}, {40, 60}, {UINT32_MAX, 60},
    };
    for (auto [n, secs] : rows) EXPECT_EQ(restart_delay_secs(n), secs) << "failures " << n;
}

// How one child process ended: how long it ran and what its failure was taken to be.
struct End {
    std::uint64_t run_secs;
    K kind;
};

// The ends are fed in order to one ladder. failures, state and stage are then read from the
// ladder, while fuse and healthy_retry come from the result of the last end alone.
struct LadderCase {
    const char* why;
    bool is_rtsp;
    bool capture_auto;
    std::vector<End> ends;
    // After the last end:
    std::uint32_t failures;
    RecorderState state;
    RecorderFuse fuse;
    std::uint8_t stage;
    bool healthy_retry;
};

// One or two failures in a row give Stopped, three or more give Error. A run of 120 seconds or
// longer is healthy and sets the count back to one, that end itself.
TEST(RecorderLadderTest, EndSequences) {
    // The permission fuse trips at five. Local InputEnded counts toward it, DeviceGone resets it
    // and Unknown leaves it as it is: four permission ends, one DeviceGone and four more reach
    // only four. A healthy run clears it first, so a permission end after 120 seconds counts as
    // one. DeviceBusy moves the stage only once a healthy run has been seen; FormatUnsupported
    // moves it each time up to 2, or straight to 2 with capture_auto.
    const std::vector<LadderCase> rows = {
        {"first failure stops",
         false,
         false,
         {{0, K::Unknown}},
         1,
         RecorderState::Stopped,
         RecorderFuse::None,
         0,
         false},
        {"second failure still stops",
         false,
         false,
         {{0, K::Unknown}, {3, K::Unknown}},
         2,
         RecorderState::Stopped,
         RecorderFuse::None,
         0,
         false},
        {"third failure is an error",
         false,
         false,
         {{0, K::Unknown}, {3, K::Unknown}, {5, K::OutputFile}},
         3,
         RecorderState::Error,
         RecorderFuse::None,
         0,
         false},
        {"119 s is a failure",
         false,
         false,
         {{0, K::Unknown}, {0, K::Unknown}, {119, K::Unknown}},
         3,
         RecorderState::Error,
         RecorderFuse::None,
         0,
         false},
        {"120 s is healthy: back to one failure",
         false,
         false,
         {{0, K::Unknown}, {0, K::Unknown}, {120, K::Unknown}},
         1,
         RecorderState::Stopped,
         RecorderFuse::None,
         0,
         false},
        {"four permission ends then device gone reset the fuse",
         false,
         false,
         {{0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::DeviceGone},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission}},
         9,
         RecorderState::Error,
         RecorderFuse::None,
         0,
         false},
        {"fifth permission end in a row trips",
         false,
         false,
         {{0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission}},
         5,
         RecorderState::Error,
         RecorderFuse::Permission,
         0,
         false},
        {"local input ended counts as permission",
         false,
         false,
         {{0, K::InputEnded},
          {0, K::InputEnded},
          {0, K::Permission},
          {0, K::InputEnded},
          {0, K::InputEnded}},
         5,
         RecorderState::Error,
         RecorderFuse::Permission,
         0,
         false},
        {"unknown ends keep the count and are tested",
         false,
         false,
         {{0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Unknown}},
         5,
         RecorderState::Error,
         RecorderFuse::None,
         0,
         false},
        {"a healthy run clears the permission count",
         false,
         false,
         {{0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {0, K::Permission},
          {120, K::Permission}},
         1,
         RecorderState::Stopped,
         RecorderFuse::None,
         0,
         false},
        {"busy after a healthy run moves the stage",
         false,
         false,
         {{120, K::Unknown}, {0, K::DeviceBusy}},
         2,
         RecorderState::Stopped,
         RecorderFuse::None,
         1,
         true},
        {"busy before any healthy run leaves the stage",
         false,
         false,
         {{0, K::DeviceBusy}, {0, K::DeviceBusy}},
         2,
         RecorderState::Stopped,
         RecorderFuse::None,
         0,
         false},
        {"format unsupported climbs 0 -> 1 -> 2 and stays",
         false,
         false,
         {{0, K::FormatUnsupported}, {0, K::FormatUnsupported}, {0, K::FormatUnsupported}},
         3,
         RecorderState::Error,
         RecorderFuse::None,
         2,
         false},
        {"with capture_auto format unsupported jumps to 2",
         false,
         true,
         {{0, K::FormatUnsupported}},
         1,
         RecorderState::Stopped,
         RecorderFuse::None,
         2,
         false},
        {"the stage never drops after other ends",
         false,
         false,
         {{0, K::FormatUnsupported}, {200, K::DeviceGone}, {0, K::Unknown}},
         2,
         RecorderState::Stopped,
         RecorderFuse::None,
         1,
         false},
    };
    for (const auto& row : rows) {
        RecorderLadder ladder;
        // Declared outside the loop so that it still holds the last end's result for the checks
        // below. Each row needs at least one end for that.
        RecorderLadder::End end;
        for (const auto& e : row.ends)
            end = ladder.on_end(e.run_secs, e.kind, row.is_rtsp, row.capture_auto);
        EXPECT_EQ(ladder.failures, row.failures) << row.why;
        EXPECT_EQ(ladder.failure_state(), row.state) << row.why;
        EXPECT_EQ(end.fuse, row.fuse) << row.why;
        EXPECT_EQ(ladder.stage, row.stage) << row.why;
        EXPECT_EQ(end.healthy_retry, row.healthy_retry) << row.why;
    }
}

// Network cameras have a count of their own with a limit of 30, since an ended stream there says
// nothing about permissions: permission_fuse stays at zero throughout.
TEST(RecorderLadderTest, RtspFuseTripsAtThirtyAndOnlyForInputEnded) {
    RecorderLadder ladder;
    for (int i = 1; i < 30; ++i) {
        auto end = ladder.on_end(0, K::InputEnded, true, false);
        ASSERT_EQ(end.fuse, RecorderFuse::None) << i;
        ASSERT_EQ(ladder.rtsp_fuse, static_cast<std::uint32_t>(i));
        ASSERT_EQ(ladder.permission_fuse, 0u);
    }
    EXPECT_EQ(ladder.on_end(0, K::InputEnded, true, false).fuse, RecorderFuse::Rtsp);

    // A permission end in between resets the network count.
    RecorderLadder mixed;
    // Stops one short of the limit. The permission end that follows must clear the 29 and start
    // the other count at one.
    for (int i = 0; i < 29; ++i) mixed.on_end(0, K::InputEnded, true, false);
    mixed.on_end(0, K::Permission, true, false);
    EXPECT_EQ(mixed.rtsp_fuse, 0u);
    EXPECT_EQ(mixed.permission_fuse, 1u);
    // An unknown end keeps the network count; the next input end trips.
    RecorderLadder unknown;
    // Unknown neither adds to the 29 nor clears them, so the next InputEnded is the thirtieth and
    // trips.
    for (int i = 0; i < 29; ++i) unknown.on_end(0, K::InputEnded, true, false);
    EXPECT_EQ(unknown.on_end(0, K::Unknown, true, false).fuse, RecorderFuse::None);
    EXPECT_EQ(unknown.rtsp_fuse, 29u);
    EXPECT_EQ(unknown.on_end(0, K::InputEnded, true, false).fuse, RecorderFuse::Rtsp);
}

// The network row has stage 2, a lowered mode and capture_auto set at once, and still gets the
// camera-side label. At stage 2 the suffix appears only if the mode in use differs from the
// configured one; otherwise the plain mode is shown.
TEST(RecorderLadderTest, QualityLabels) {
    const CaptureSetting cfg{1280, 720, 30};
    const CaptureSetting lowered{960, 540, 30};
    struct Row {
        const char* why;
        bool rtsp;
        std::uint8_t stage;
        CaptureSetting used;
        bool capture_auto;
        std::string label;
    };
    const std::vector<Row> rows = {
        {"network camera, whatever the mode", true, 2, lowered, true, "摄像头端画质"},
        {"lowered at stage 2", false, 2, lowered, false, "960x540@30 · 已自动降档"},
        {"stage 2 without a lower mode", false, 2, cfg, false, "1280x720@30"},
        {"driver default", false, 1, cfg, true, "驱动默认画质"},
        {"configured mode", false, 0, cfg, false, "1280x720@30"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(quality_label(r.rtsp, r.stage, r.used, cfg, r.capture_auto), r.label) << r.why;
}

// Writes `bytes` into a pipe from another thread and reads it back as a tail.
std::vector<std::string> tail_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited number of bytes, so a long input written from this thread would block
    // for good with nobody reading.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // write may take fewer bytes than asked for, so the loop goes on from where the last
            // call stopped.
            const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> tail;
    // Nobody requests a stop here. The reader ends at end of file, which comes when the writer
    // thread closes its end of the pipe.
    std::stop_source never;
    read_stderr_tail(fds[0], tail, never.get_token());
    writer.join();
    ::close(fds[0]);
    return tail;
}

TEST(RecorderStderrTest, KeepsTheLastLinesTrimmedAndCutsEndlessLines) {
    struct Row {
        const char* why;
        std::string bytes;
        std::vector<std::string> tail;
    };
    std::string many;
    for (int i = 0; i < 45; ++i) many += "line " + std::to_string(i) + "\n";
    std::vector<std::string> last40;
    for (int i = 5; i < 45; ++i) last40.push_back("line " + std::to_string(i));
    const std::string exact(kStderrLineMaxBytes, 'x');
    // A cut line yields one entry: the bytes past the limit are skipped up to the next line feed,
    // and "after" then starts a fresh entry. The last row has no line feed at all, yet its first
    // kStderrLineMaxBytes bytes must still be reported when the pipe closes.
    const std::vector<Row> rows = {
        {"trailing white space goes, empty lines stay", "a  \r\n\nb\t\n", {"a", "", "b"}},
        {"a last line without line feed counts", "a\nlast", {"a", "last"}},
        {"invalid UTF-8 is replaced", "ok\xff\n", {"ok\xEF\xBF\xBD"}},
        {"forty lines at most", many, last40},
        {"a line of exactly the limit is whole", exact + "\nnext\n", {exact, "next"}},
        {"a longer line is cut and its rest dropped",
         std::string(3 * kStderrLineMaxBytes + 5, 'y') + "\nafter\n",
         {std::string(kStderrLineMaxBytes, 'y'), "after"}},
        {"an endless line without line feed stays bounded",
         std::string(10 * kStderrLineMaxBytes, 'z'),
         {std::string(kStderrLineMaxBytes, 'z')}},
    };
    for (const auto& r : rows) EXPECT_EQ(tail_of(r.bytes), r.tail) << r.why;
}

// The write end stays open until after the join, so the reader never sees end of file and the stop
// request is what ends it.
TEST(RecorderStderrTest, AbandonEndsTheReaderWhileThePipeStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Twelve bytes: "partial" with its line feed is eight and "rest" is four. So little fits in
    // the pipe at once, so the write may come before the reader exists.
    ASSERT_EQ(::write(fds[1], "partial\nrest", 12), 12);
    std::vector<std::string> tail;
    std::stop_source abandon;
    std::thread reader([&] { read_stderr_tail(fds[0], tail, abandon.get_token()); });
    // Gives the reader time to take in the bytes before the stop arrives, so that the test covers
    // a reader waiting on a silent pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandon.request_stop();
    reader.join();  // bounded by the reader's poll interval
    // The unfinished "rest" is kept on abandon just as it would be at end of file. Reading tail is
    // free of a race because the reader thread has been joined.
    EXPECT_EQ(tail, (std::vector<std::string>{"partial", "rest"}));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace plenwarth
