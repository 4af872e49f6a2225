// The recorder's pure parts: restart delays, the ladder of one task across its
// children (failures, fuses, reopen stage), quality labels, the choice of
// segment names, and the reader of a child's standard error.
#include "packvideo/dezizidado/recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using K = FfmpegFailureKind;

// From one failure on the delay is 3 s doubled for each further one: 5 give 3 * 16 = 48, and 6
// would give 96 but are held at 60. No failure counts like one. The rows for 40 and UINT32_MAX
// cover counts where the doubled value no longer fits in 32 bits.
TEST(RecorderLadderTest, RestartDelayGrowsAndCapsAtSixty) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows = {
        {0, 3},  {1, 3},  {2, 6},  {3, 12},  {4, 24},
        {5, 48}, {6, 60}, {7, 60}, {40, 60}, {UINT32_MAX, 60},
    };
    for (auto [n, secs] : rows) EXPECT_EQ(restart_delay_secs(n), secs) << "failures " << n;
}

// One end of a child as fed to the ladder: how long it ran and why it ended. RecorderLadder::End,
// used further down, is a different type: the ladder's answer to such an end.
struct End {
    std::uint64_t run_secs;
    K kind;
};

// `n` ends of `kind`, each right after its start.
std::vector<End> quick(std::size_t n, K kind) { return std::vector<End>(n, End{0, kind}); }

// The runs of ends one after the other.
std::vector<End> then(std::initializer_list<std::vector<End>> runs) {
    std::vector<End> all;
    for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
    return all;
}

// The ladder after its last end.
struct After {
    // The count, state and stage are read from the ladder itself, while the fuse and healthy_retry
    // come from its answer to the last end. A fuse that tripped earlier in a sequence would not
    // show here.
    std::uint32_t failures;
    RecorderState state;
    RecorderFuse fuse;
    std::uint8_t stage;
    bool healthy_retry;
};

// The ends of a local camera (the network fuse has a test of its own).
struct LadderCase {
    const char* why;
    std::vector<End> ends;
    After after;
    bool capture_auto = false;
};

// A run of 120 s or more is healthy and starts the count again at 1, because its own end is still
// a failure. One or two failures leave the state Stopped, the third makes it Error. The permission
// fuse needs five such ends without a healthy run or a different known cause between them.
TEST(RecorderLadderTest, EndSequences) {
    using S = RecorderState;
    using F = RecorderFuse;
    // Two quick ends and one after 119 s make 3 failures; with 120 s it is 1. The ninth end in the
    // device-gone row trips nothing, since the four permission ends after the reset are one short
    // of five. In the last row the stage rises to 1 with the first end and keeps that through a
    // healthy run of 200 s, although the failures start again.
    const std::vector<LadderCase> rows = {
        {"first failure stops", quick(1, K::Unknown), {1, S::Stopped, F::None, 0, false}},
        {"second failure still stops",
         {{0, K::Unknown}, {3, K::Unknown}},
         {2, S::Stopped, F::None, 0, false}},
        {"third failure is an error",
         {{0, K::Unknown}, {3, K::Unknown}, {5, K::OutputFile}},
         {3, S::Error, F::None, 0, false}},
        {"119 s is a failure",
         then({quick(2, K::Unknown), {{119, K::Unknown}}}),
         {3, S::Error, F::None, 0, false}},
        {"120 s is healthy: back to one failure",
         then({quick(2, K::Unknown), {{120, K::Unknown}}}),
         {1, S::Stopped, F::None, 0, false}},
        {"four permission ends then device gone reset the fuse",
         then({quick(4, K::Permission), quick(1, K::DeviceGone), quick(4, K::Permission)}),
         {9, S::Error, F::None, 0, false}},
        {"fifth permission end in a row trips",
         quick(5, K::Permission),
         {5, S::Error, F::Permission, 0, false}},
        {"local input ended counts as permission",
         then({quick(2, K::InputEnded), quick(1, K::Permission), quick(2, K::InputEnded)}),
         {5, S::Error, F::Permission, 0, false}},
        {"unknown ends keep the count and are tested",
         then({quick(4, K::Permission), quick(1, K::Unknown)}),
         {5, S::Error, F::None, 0, false}},
        {"a healthy run clears the permission count",
         then({quick(4, K::Permission), {{120, K::Permission}}}),
         {1, S::Stopped, F::None, 0, false}},
        {"busy after a healthy run moves the stage",
         {{120, K::Unknown}, {0, K::DeviceBusy}},
         {2, S::Stopped, F::None, 1, true}},
        {"busy before any healthy run leaves the stage",
         quick(2, K::DeviceBusy),
         {2, S::Stopped, F::None, 0, false}},
        {"format unsupported climbs 0 -> 1 -> 2 and stays",
         quick(3, K::FormatUnsupported),
         {3, S::Error, F::None, 2, false}},
        {"with capture_auto format unsupported jumps to 2",
         quick(1, K::FormatUnsupported),
         {1, S::Stopped, F::None, 2, false},
         true},
        {"the stage never drops after other ends",
         {{0, K::FormatUnsupported}, {200, K::DeviceGone}, {0, K::Unknown}},
         {2, S::Stopped, F::None, 1, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // A new ladder for each row but the same one for all its ends, because the counts and the
        // stage build up from one end to the next.
        RecorderLadder ladder;
        RecorderLadder::End end;
        for (const auto& e : row.ends)
            end = ladder.on_end(e.run_secs, e.kind, false, row.capture_auto);
        EXPECT_EQ(ladder.failures, row.after.failures);
        EXPECT_EQ(ladder.failure_state(), row.after.state);
        EXPECT_EQ(end.fuse, row.after.fuse);
        EXPECT_EQ(ladder.stage, row.after.stage);
        EXPECT_EQ(end.healthy_retry, row.after.healthy_retry);
    }
}

// For a network camera an ended input feeds the network count, not the permission count as it does
// for a local one. The limit is 30 here instead of 5.
TEST(RecorderLadderTest, RtspFuseTripsAtThirtyAndOnlyForInputEnded) {
    // One end of a network camera and the fuse counts after it.
    struct Step {
        K kind;
        RecorderFuse fuse;
        std::uint32_t rtsp_fuse;
        std::uint32_t permission_fuse;
    };
    struct Row {
        const char* why;
        std::vector<Step> after_29_input_ends;
    };
    // The steps of a row run on one ladder that already stands at 29. A permission end sets the
    // network count to 0 and its own to 1; an unknown end leaves 29 in place, so the next ended
    // input is the thirtieth.
    const std::vector<Row> rows = {
        {"the thirtieth input end trips", {{K::InputEnded, RecorderFuse::Rtsp, 30, 0}}},
        {"a permission end in between resets the network count",
         {{K::Permission, RecorderFuse::None, 0, 1}}},
        {"an unknown end keeps the network count; the next input end trips",
         {{K::Unknown, RecorderFuse::None, 29, 0}, {K::InputEnded, RecorderFuse::Rtsp, 30, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        RecorderLadder ladder;
        // Runs 29 times, one short of the limit, and checks after each end that nothing has
        // tripped yet.
        for (std::uint32_t i = 1; i < 30; ++i) {
            auto end = ladder.on_end(0, K::InputEnded, true, false);
            ASSERT_EQ(end.fuse, RecorderFuse::None) << i;
            ASSERT_EQ(ladder.rtsp_fuse, i);
            ASSERT_EQ(ladder.permission_fuse, 0u);
        }
        for (const auto& step : row.after_29_input_ends) {
            EXPECT_EQ(ladder.on_end(0, step.kind, true, false).fuse, step.fuse);
            EXPECT_EQ(ladder.rtsp_fuse, step.rtsp_fuse);
            EXPECT_EQ(ladder.permission_fuse, step.permission_fuse);
        }
    }
}

// The network camera comes before everything else: its row also has stage 2, a lowered mode and
// capture_auto, and none of them shows in the label. The note about lowering needs both stage 2
// and a mode that differs from the configured one; stage 2 alone gives the plain label.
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
    // Written from a second thread because a pipe holds a limited amount: with a long text, a
    // write made before the reading starts could block for good.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // A write may take only part of the bytes, so the loop goes on from where the last one
            // stopped.
            const ssize_t n = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> tail;
    // Nobody requests this stop, so the reader ends at the end of the input, which comes when the
    // writer closes its end of the pipe.
    std::stop_source never;
    read_stderr_tail(fds[0], tail, never.get_token());
    // The writer uses `bytes` and `fds` by reference, so it has to be finished before this
    // function returns.
    writer.join();
    ::close(fds[0]);
    return tail;
}

// Segment names across changes of the local clock, in a zone that goes back
// an hour on 2026-10-25 at 01:00 UTC (03:00 summer time becomes 02:00) and
// forward on 2026-03-29 at 01:00 UTC. The first pass of the repeated hour
// wrote the plain names 02:00:00 to 02:59:00.
TEST(RecorderSegmentNames, NoCaptureComesToAnExistingName) {
    // Names carry local time while the rows give UTC, so the zone has to be fixed for the two to
    // be comparable.
    test::ScopedZone berlin("Europe/Berlin");
    std::vector<std::string> first_pass;
    for (int m = 0; m < 60; ++m) first_pass.push_back(fmt::format("seg-20261025T02{:02}00.mp4", m));
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), first_pass.begin(), first_pass.end());
        return more;
    };
    const auto at = [](const char* t) { return *parse_rfc3339(t); };
    const struct {
        const char* why;
        std::vector<std::string> names;
        // The suffix the running capture writes with; empty means plain names. Only names with the
        // same suffix can clash with it, so with 3 in use the plain names ahead do no harm.
        std::optional<unsigned> in_use;
        // Given in UTC: 00:59:20Z reads 02:59:20 local, 40 s before the change, and is still safe,
        // while 00:59:40Z, 20 s before it, is not. At 01:00:05Z the clock reads 02:00:05 again, so
        // the first pass from 02:01:00 on lies ahead.
        UtcTime tool_now;
        // Decides the case of a name exactly at the reading: a running capture has written it
        // itself, but a starting one would overwrite it.
        bool starting;
        bool at_risk;
        std::optional<unsigned> picked;  // what a capture starting then names with
    } rows[] = {
        {"plain names more than the look-ahead before the change are safe", first_pass,
         std::nullopt, at("2026-10-25T00:59:20Z"), false, false, std::nullopt},
        {"within the look-ahead the tool would come back to the first pass", first_pass,
         std::nullopt, at("2026-10-25T00:59:40Z"), false, true, 2u},
        {"after the change the first pass lies ahead of the tool", first_pass, std::nullopt,
         at("2026-10-25T01:00:05Z"), false, true, 2u},
        {"a suffix started before the change is safe until it", with({"seg-20261025T025940-2.mp4"}),
         2u, at("2026-10-25T00:59:55Z"), false, false, 3u},
        {"after the change its own names lie ahead", with({"seg-20261025T025940-2.mp4"}), 2u,
         at("2026-10-25T01:00:05Z"), false, true, 3u},
        {"the suffix in use is judged, not the plain names",
         with({"seg-20261025T025940-2.mp4", "seg-20261025T020010-3.mp4"}), 3u,
         at("2026-10-25T01:00:30Z"), false, false, 4u},
        {"past the repeated hour plain names are free again",
         with({"seg-20261025T025940-2.mp4", "seg-20261025T020010-3.mp4"}), std::nullopt,
         at("2026-10-25T02:00:30Z"), true, false, std::nullopt},
        {"going forward skips readings and risks nothing",
         {"seg-20260329T015900.mp4"},
         std::nullopt,
         at("2026-03-29T00:59:50Z"),
         false,
         false,
         std::nullopt},
        {"a clock set back an hour",
         {"seg-20260601T123000.mp4"},
         std::nullopt,
         at("2026-06-01T09:30:00Z"),
         false,
         true,
         2u},
        {"a name at the reading is the running capture's own",
         {"seg-20260601T123000.mp4"},
         std::nullopt,
         at("2026-06-01T10:30:00Z"),
         false,
         false,
         2u},
        {"a starting capture must not reuse it",
         {"seg-20260601T123000.mp4"},
         std::nullopt,
         at("2026-06-01T10:30:00Z"),
         true,
         true,
         2u},
        {"the next suffix is one past the largest, huge ones ignored",
         {"seg-20260601T123000.mp4", "seg-20200101T000000-7.mp4", "seg-20200101T000000-1000000.mp4",
          "other.mp4"},
         std::nullopt,
         at("2026-06-01T10:00:00Z"),
         true,
         true,
         8u},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(segment_names_at_risk(r.names, r.in_use, r.tool_now, r.starting), r.at_risk)
            << r.why;
        // Called without the suffix in use or the starting flag: the answer is for a capture that
        // would start at tool_now. Plain names are picked while they are free, otherwise one past
        // the largest suffix: 2 when there are only plain names, 8 after a 7. So rows with no
        // present risk can still give a new suffix.
        EXPECT_EQ(pick_name_suffix(r.names, r.tool_now), r.picked) << r.why;
    }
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
    // The limit applies to one line: a line that long is kept whole. In the row of three times the
    // limit plus 5, the surplus is dropped up to the line feed and does not turn into further
    // lines, so "after" comes second. The endless line has no line feed at all and is still kept,
    // cut to the limit, when the input ends.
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

TEST(RecorderStderrTest, AbandonEndsTheReaderWhileThePipeStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Twelve bytes fit into the pipe at once, so no writer thread is needed. The write end stays
    // open until the last line of the test, so the reader cannot finish by reaching the end of the
    // input.
    ASSERT_EQ(::write(fds[1], "partial\nrest", 12), 12);
    std::vector<std::string> tail;
    std::stop_source abandon;
    std::thread reader([&] { read_stderr_tail(fds[0], tail, abandon.get_token()); });
    // Gives the reader time to take in the bytes before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandon.request_stop();
    reader.join();  // bounded by the reader's poll interval
    // Read only after the join, since the reader's thread fills `tail`. "rest" had no line feed
    // yet and still counts as a line when the reader is abandoned.
    EXPECT_EQ(tail, (std::vector<std::string>{"partial", "rest"}));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace plenwarth
