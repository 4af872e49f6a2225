/*
 * Checks how segment files are recognised, listed, judged and timed, by comparing results for
 * literal names and UTC instants with expected values. The scans run on real temporary folders
 * filled by make_file(), while the judgements of age, end and overlap take SegmentFile values
 * built in memory by seg(), so their sizes and times are exact. The digits in a file name are
 * local time, so a test whose result depends on them fixes the process's zone with ScopedZone
 * before it parses. Table rows carry a name, time or reason that is printed on failure, which
 * tells which row broke.
 */
#include "packvideo/dezizidado/segments.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/records.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::at;

// Fills the file with one repeated letter, so only its length and times can matter. Without mtime
// the file keeps the moment it was written. A failed ASSERT in here leaves only this helper; the
// calling test goes on with the file's time unset.
void make_file(const fs::path& p, std::size_t size, std::optional<UtcTime> mtime = {}) {
    test::write_all(p, std::string(size, 'v'));
    if (mtime) {
        // The split below relies on UtcTime counting nanoseconds: 10:05:06.250 leaves a remainder
        // of 250,000,000. An instant before 1970 would leave a negative remainder, which utimensat
        // refuses.
        auto ns = mtime->time_since_epoch().count();
        // The first entry is the access time and the second the modification time; utimensat wants
        // both.
        timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
}

// Nothing exists under /r, so a function given such a segment can rely only on the fields. The
// default name serves tests that never look at names.
SegmentFile seg(const char* start, std::uint64_t size, const char* modified,
                const char* name = "x") {
    return SegmentFile{name, fs::path("/r") / name, size, at(start), at(modified)};
}

// Keeps the list's order, so comparing the result checks the sorting as well as the members.
std::vector<std::string> names(const std::vector<SegmentFile>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// For results that point at segments held elsewhere; those segments must still be alive when this
// runs.
std::vector<std::string> names(const std::vector<const SegmentFile*>& list) {
    std::vector<std::string> out;
    for (const auto* s : list) out.push_back(s->name);
    return out;
}

// With the zone at UTC the digits in a name are the instant itself, so each expected start can be
// read straight off the name.
TEST(SegmentNames, WhatIsASegmentAndWhen) {
    test::ScopedZone utc("UTC");
    struct Case {
        const char* name;
        const char* start;  // nullptr: not a segment
    };
    for (const Case& c : {
             Case{"seg-20261216T101112.mp4", "2026-12-16T10:11:12Z"},
             Case{"seg-20261216T101112-2.mp4", "2026-12-16T10:11:12Z"},
             Case{"seg-20261216T101112-17.mp4", "2026-12-16T10:11:12Z"},
             Case{"seg-20240229T000000.mp4", "2024-02-29T00:00:00Z"},
             Case{"SEG-20261216T101112.mp4", nullptr},      // case-sensitive prefix
             Case{"seg-20261216T101112.MP4", nullptr},      // and extension
             Case{"seg-20261216T101112.mp4.tmp", nullptr},  // muxer's temporary
             Case{"seg-.mp4", nullptr},                     // bare
             Case{"seg-20261216T101112x.mp4", nullptr},     // text after the seconds
             Case{"seg-20261216T101112-1.mp4", nullptr},    // suffixes start at 2
             Case{"seg-20261216T101112-02.mp4", nullptr},   // no leading zero
             Case{"seg-20261216T101112-.mp4", nullptr},     // empty suffix
             Case{"seg-20261216T101112-2x.mp4", nullptr},   // suffix not a number
             Case{"seg-2026121T101112.mp4", nullptr},       // short date
             Case{"seg-20261216 101112.mp4", nullptr},      // no T
             Case{"seg-20231316T101112.mp4", nullptr},      // month 13
             Case{"seg-20230229T101112.mp4", nullptr},      // not a leap year
             Case{"seg-20261216T241112.mp4", nullptr},      // hour 24
             Case{"seg-20261216T106012.mp4", nullptr},      // minute 60
             Case{"seg-+0261216T101112.mp4", nullptr},      // sign in the year
             Case{"snapshot.jpg", nullptr},
         }) {
        // The optional itself is compared with the instant, so an empty result shows up as a plain
        // failure and is never dereferenced.
        auto got = parse_segment_start(c.name);
        if (c.start)
            EXPECT_EQ(got, at(c.start)) << c.name;
        else
            EXPECT_FALSE(got) << c.name;
    }
}

// Berlin is two hours ahead of UTC in summer and one in winter. On 25 October 2026 the clocks go
// back at 01:00Z, so 02:30 local is both 00:30Z and 01:30Z: the plain name takes the first and any
// suffix the second. On 29 March the hour from 02:00 is skipped, so a name inside it has no
// instant at all.
TEST(SegmentNames, ZoneChangesPickTheEarlierInstantAndSuffixesTheLater) {
    test::ScopedZone berlin("Europe/Berlin");
    struct Case {
        const char* name;
        // nullptr marks a local time that the zone skips.
        const char* start;
    };
    // A suffix moves the start only inside the repeated hour. There -3 picks the second pass just
    // as -2 does, while -2 on 01:59:59 gives the same instant as the plain name.
    for (const Case& c : {
             // Autumn: 02:00-03:00 happens twice (CEST, then CET).
             Case{"seg-20261025T023000.mp4", "2026-10-25T00:30:00Z"},
             Case{"seg-20261025T023000-2.mp4", "2026-10-25T01:30:00Z"},
             Case{"seg-20261025T020000-3.mp4", "2026-10-25T01:00:00Z"},
             Case{"seg-20261025T015959.mp4", "2026-10-24T23:59:59Z"},
             Case{"seg-20261025T015959-2.mp4", "2026-10-24T23:59:59Z"},  // not repeated
             Case{"seg-20261025T030000.mp4", "2026-10-25T02:00:00Z"},
             // Spring: 02:00-03:00 never happens.
             Case{"seg-20260329T023000.mp4", nullptr},
             Case{"seg-20260329T023000-2.mp4", nullptr},
             Case{"seg-20260329T015959.mp4", "2026-03-29T00:59:59Z"},
             Case{"seg-20260329T030000.mp4", "2026-03-29T01:00:00Z"},
             Case{"seg-20261216T120000.mp4", "2026-12-16T11:00:00Z"},
             Case{"seg-20260716T120000.mp4", "2026-07-16T10:00:00Z"},
         }) {
        auto got = parse_segment_start(c.name);
        if (c.start)
            EXPECT_EQ(got, at(c.start)) << c.name;
        else
            EXPECT_FALSE(got) << c.name;
    }
}

// One tree for the listing: root files, camera folders, a nested folder, a
// link, names that are not segments, and equal starts.
class SegmentTree : public ::testing::Test {
protected:
    // Only the three files given mtime_ have a known modification time; the others carry the time
    // of the run, so tests must not compare theirs with a literal.
    void SetUp() override {
        const fs::path& r = dir_.path();
        make_file(r / "seg-20261216T100000.mp4", 5000, mtime_);
        make_file(r / "seg-20261216T095800.mp4", 10, mtime_);
        fs::create_directories(r / "cam1" / "nested");
        make_file(r / "cam1" / "seg-20261216T095900.mp4", 6000, mtime_);
        make_file(r / "cam1" / "seg-20261216T100100.mp4", 7000);
        // One level too deep when the tree's root is scanned, but within reach when cam1 is the
        // root.
        make_file(r / "cam1" / "nested" / "seg-20261216T090000.mp4", 100);
        // Its name would pass the parser, so the scan has to look at the kind of entry as well.
        fs::create_directories(r / "cam1" / "seg-20261216T090100.mp4");  // a folder
        fs::create_directories(r / "cam_2");
        make_file(r / "cam_2" / "seg-20261216T100000.mp4", 8000);
        // In UTC the suffix does not move the start, so this file, its plain neighbour and the
        // root file of the same time all tie at 10:00:00.
        make_file(r / "cam_2" / "seg-20261216T100000-2.mp4", 9000);
        make_file(r / "cam_2" / "snapshot.jpg", 300);
        make_file(r / "cam_2" / "snapshot.jpg.tmp", 300);
        // A valid name that links to a listed file; following it would count the same recording
        // twice.
        fs::create_symlink(r / "seg-20261216T100000.mp4", r / "seg-20261216T100200.mp4");
        // Following this link would list the files of cam1 a second time under camlink.
        fs::create_symlink(r / "cam1", r / "camlink");
        // A named pipe with a valid segment name. It is neither folder nor link, so this checks
        // that only regular files are listed.
        ASSERT_EQ(::mkfifo((r / "seg-20261216T100300.mp4").c_str(), 0600), 0);
        // Each of these is 5000 bytes, well above stub size, so it is the name and not the size
        // that keeps it out.
        for (const char* bad :
             {"SEG-20261216T100400.mp4", "seg-20261216T100400.mp4.tmp", "seg-.mp4",
              "seg-20261216T100400-1.mp4", "seg-20261216T100400.MP4", "notes.txt"})
            make_file(r / bad, 5000);
    }

    // The quarter second shows whether the fraction survives the way through the file system and
    // back.
    const UtcTime mtime_ = at("2026-12-16T10:05:06.250Z");
    test::TempDir dir_;
};

// Expected are 09:58 in the root, 09:59 in cam1, the three ties at 10:00 and 10:01 in cam1. The
// nested file of 09:00 would sort first if the scan went too deep.
TEST_F(SegmentTree, ListsRootAndCameraFoldersOneLevelDeepSortedByStart) {
    test::ScopedZone utc("UTC");
    auto list = scan_segments(dir_.path());
    // Equal starts keep the listing's order: find which came first.
    std::vector<std::string> tied;
    // The order of a directory listing is unspecified, so the expected order of the ties is read
    // from the same folders. This relies on an untouched folder listing the same way twice, and on
    // the scan taking a camera folder's files at the point where it meets that folder.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        std::string n = e.path().filename().string();
        if (n == "seg-20261216T100000.mp4") tied.push_back(n);
        if (n == "cam_2") {
            for (const auto& f : fs::directory_iterator(e.path())) {
                std::string m = f.path().filename().string();
                if (m.starts_with("seg-")) tied.push_back("cam_2/" + m);
            }
        }
    }
    // One root file and two from cam_2. With fewer, the tree itself would be wrong and the
    // comparison below would prove little.
    ASSERT_EQ(tied.size(), 3U);
    std::vector<std::string> expected = {"seg-20261216T095800.mp4", "cam1/seg-20261216T095900.mp4"};
    expected.insert(expected.end(), tied.begin(), tied.end());
    expected.push_back("cam1/seg-20261216T100100.mp4");
    EXPECT_EQ(names(list), expected);

    for (const auto& s : list) {
        EXPECT_EQ(s.path, dir_.path() / s.name) << s.name;
        EXPECT_EQ(s.size, fs::file_size(s.path)) << s.name;
        // The name of a listed segment may start with its folder, as in cam1/, while the parser
        // takes the bare file name.
        auto file = s.path.filename().string();
        EXPECT_EQ(s.start, parse_segment_start(file)) << s.name;
    }
    EXPECT_EQ(list[0].modified, mtime_);  // to the nanosecond the file system keeps
    EXPECT_EQ(list[0].size, 10U);
}

// A missing path and a regular file both give an empty list, not an exception.
TEST_F(SegmentTree, AFolderThatCannotBeReadListsNothingAndAnyFolderIsARoot) {
    EXPECT_TRUE(scan_segments(dir_.path() / "missing").empty());
    EXPECT_TRUE(scan_segments(dir_.path() / "notes.txt").empty());
    // A camera folder given as the root is a root: its own folders are listed.
    test::ScopedZone utc("UTC");
    // The nested file is now one level down and is listed with its folder's name; its 09:00 start
    // puts it first.
    EXPECT_EQ(names(scan_segments(dir_.path() / "cam1")),
              (std::vector<std::string>{"nested/seg-20261216T090000.mp4", "seg-20261216T095900.mp4",
                                        "seg-20261216T100100.mp4"}));
}

// The starts come out as 00:00Z and 00:59Z for the plain names, 01:00Z and 01:30Z for the suffixed
// ones and 02:00Z for 03:00 local. Sorting by name would put both files of 02:00:00 side by side.
// The March name has no start and drops out.
TEST(SegmentScan, TheRepeatedHourSortsPlainNamesBeforeSuffixedOnes) {
    test::ScopedZone berlin("Europe/Berlin");
    test::TempDir dir;
    for (const char* n :
         {"seg-20261025T023000-2.mp4", "seg-20261025T020000-2.mp4", "seg-20261025T025900.mp4",
          "seg-20261025T020000.mp4", "seg-20261025T030000.mp4", "seg-20260329T023000.mp4"})
        make_file(dir.path() / n, 5000);
    EXPECT_EQ(names(scan_segments(dir.path())),
              (std::vector<std::string>{"seg-20261025T020000.mp4", "seg-20261025T025900.mp4",
                                        "seg-20261025T020000-2.mp4", "seg-20261025T023000-2.mp4",
                                        "seg-20261025T030000.mp4"}));
}

// A stub has fewer than 4096 bytes and was last written more than the given age ago. The age
// counts in whole seconds: with a limit of 60, a file 60.5 seconds old counts as 60 and stays, and
// one of 61 seconds is a stub. A modification time in the future gives a negative age and never
// makes a stub.
TEST(SegmentJudgement, StubsAreSmallAndOlderThanTheAge) {
    const UtcTime now = at("2026-12-16T10:00:00Z");
    struct Case {
        const char* why;
        std::uint64_t size;
        const char* modified;
        bool stub;
    };
    for (const Case& c : {
             Case{"small and old", 4095, "2026-12-16T09:00:00Z", true},
             Case{"4096 bytes is never small", 4096, "2026-12-16T09:00:00Z", false},
             Case{"empty and old", 0, "2026-12-16T09:58:59Z", true},
             Case{"small, written just now", 4095, "2026-12-16T10:00:00Z", false},
             Case{"small, exactly the age", 10, "2026-12-16T09:59:00Z", false},
             Case{"small, the age and a half second", 10, "2026-12-16T09:58:59.500Z", false},
             Case{"small, the age and a second", 10, "2026-12-16T09:58:59Z", true},
             Case{"small, modified in the future", 10, "2026-12-16T11:00:00Z", false},
         }) {
        // The start is the same in each row, so only size and modification time can change the
        // verdict.
        auto s = seg("2026-12-16T08:00:00Z", c.size, c.modified);
        EXPECT_EQ(is_stub_segment(s, now, 60), c.stub) << c.why;
        // live_segments has to drop exactly what is_stub_segment calls a stub, so both are held to
        // the same row.
        EXPECT_EQ(live_segments({s}, now, 60).size(), c.stub ? 0U : 1U) << c.why;
    }
    // a is small and 3599 seconds old, so it goes; b is old but large; c is small but was written
    // 10 seconds ago and may still grow.
    std::vector<SegmentFile> list = {seg("2026-12-16T09:00:00Z", 10, "2026-12-16T09:00:01Z", "a"),
                                     seg("2026-12-16T09:01:00Z", 9000, "2026-12-16T09:02:00Z", "b"),
                                     seg("2026-12-16T09:02:00Z", 10, "2026-12-16T09:59:50Z", "c")};
    EXPECT_EQ(names(live_segments(list, now, 60)), (std::vector<std::string>{"b", "c"}));
}

// A lone segment is closed once its last write is more than the age ago. With two or more, the
// last in the list is never closed, and the earlier ones are closed once their last write is at
// least 2 seconds old, whatever the age.
TEST(SegmentJudgement, ClosedSegments) {
    const UtcTime now = at("2026-12-16T10:00:00Z");
    // Exactly 60 seconds old at now, so an age of 60 keeps it open and 59 closes it.
    auto a = seg("2026-12-16T09:58:00Z", 9000, "2026-12-16T09:59:00Z", "a");
    // Written 1.5 seconds before now, just inside the 2 seconds that keep a segment open.
    auto b = seg("2026-12-16T09:59:00Z", 9000, "2026-12-16T09:59:58.500Z", "b");
    // The newest by start but with a write time an hour old, to show that its place in the list
    // holds it open and not its age.
    auto c = seg("2026-12-16T09:59:30Z", 9000, "2026-12-16T09:00:00Z", "c");
    struct Case {
        const char* why;
        std::vector<SegmentFile> list;
        std::uint32_t age;
        std::vector<std::string> closed;
    };
    for (const Case& k : {
             Case{"empty", {}, 60, {}},
             Case{"one, younger than the age", {a}, 60, {}},
             Case{"one, older than the age", {a}, 59, {"a"}},
             Case{"two: never the newest, even old", {a, c}, 60, {"a"}},
             Case{"three: less than 2 s old is open", {a, b, c}, 9999, {"a"}},
             Case{"three: the age plays no part", {a, b, c}, 0, {"a"}},
         }) {
        EXPECT_EQ(names(closed_segments(k.list, now, k.age)), k.closed) << k.why;
    }
    // The same segment at exactly 2 seconds: the limit itself already counts as closed.
    auto b2 = b;
    b2.modified = at("2026-12-16T09:59:58Z");
    EXPECT_EQ(names(closed_segments({a, b2, c}, now, 0)), (std::vector<std::string>{"a", "b"}));
}

// A segment ends where the next one starts. Without a next one its last write is the end, provided
// that falls after the start and within one segment length; otherwise the end is the start plus
// the length.
TEST(SegmentTimes, EndsAndLocations) {
    auto a = seg("2026-12-16T10:00:00Z", 9000, "2026-12-16T10:01:00Z", "a");
    auto b = seg("2026-12-16T10:01:00Z", 9000, "2026-12-16T10:01:30.500Z", "b");  // growing
    auto gap = seg("2026-12-16T10:05:00Z", 9000, "2026-12-16T10:05:00Z", "gap");
    EXPECT_EQ(infer_end(a, &b, 60), b.start);
    // The last write is 30.5 seconds after the start and within the 60, so it is taken as it is.
    EXPECT_EQ(infer_end(b, nullptr, 60), at("2026-12-16T10:01:30.500Z"));
    EXPECT_EQ(infer_end(gap, nullptr, 60), at("2026-12-16T10:06:00Z"));  // modified == start
    auto before = gap;
    // A last write before the start cannot be an end, so the full length is assumed.
    before.modified = at("2026-12-16T10:04:00Z");
    EXPECT_EQ(infer_end(before, nullptr, 60), at("2026-12-16T10:06:00Z"));
    auto after = gap;
    // A write two minutes after the start is past the length, so the end stays at 10:06:00.
    after.modified = at("2026-12-16T10:07:00Z");
    EXPECT_EQ(infer_end(after, nullptr, 60), at("2026-12-16T10:06:00Z"));

    std::vector<SegmentFile> list = {a, b};
    struct Case {
        const char* t;
        const char* name;  // nullptr: none
        double offset;
    };
    // Each segment covers its start but not its end, so 10:01:00 belongs to b and 10:01:30.500 to
    // nothing. Offsets are cut, not rounded: 59.9999 gives 59.999, since 60 would already lie
    // outside a.
    for (const Case& c : {
             Case{"2026-12-16T09:59:59Z", nullptr, 0}, Case{"2026-12-16T10:00:00Z", "a", 0},
             Case{"2026-12-16T10:00:59.9999Z", "a", 59.999},  // whole milliseconds
             Case{"2026-12-16T10:01:00Z", "b", 0}, Case{"2026-12-16T10:01:30.250Z", "b", 30.25},
             Case{"2026-12-16T10:01:30.500Z", nullptr, 0},  // the growing end
         }) {
        auto got = locate_segment(list, at(c.t), 60);
        if (!c.name) {
            EXPECT_FALSE(got) << c.t;
            // The row expects no segment, so the checks below would read an empty result.
            continue;
        }
        // A fatal check, because the next lines dereference the result.
        ASSERT_TRUE(got) << c.t;
        EXPECT_EQ(got->segment->name, c.name) << c.t;
        EXPECT_DOUBLE_EQ(got->offset_secs, c.offset) << c.t;
    }
}

// The window is widened by 10 seconds on both sides into lo and hi, and a segment is found when
// its end is after lo and its start before hi. In the first row lo is 10:00:59, so a, ending at
// 10:01:00, still counts; with a window from 10:01:10 lo equals that end and a is out.
TEST(SegmentTimes, OverlapsWidenByTenSecondsAndCapLongSegments) {
    // a ends where b starts; b's next starts much later, so b counts as two
    // lengths at most; c, the last, is still growing.
    auto a = seg("2026-12-16T10:00:00Z", 9000, "2026-12-16T10:01:00Z", "a");
    // The next start is nine minutes away, but two lengths of 60 seconds put the end that counts
    // at 10:03:00. A window from 10:03:09 gives lo 10:02:59 and finds b; one from 10:03:11 gives
    // 10:03:01 and does not.
    auto b = seg("2026-12-16T10:01:00Z", 9000, "2026-12-16T10:09:00Z", "b");
    // Its end is the last write at 10:10:30, so a window from 10:10:39 reaches it with lo 10:10:29
    // and one from 10:10:41 does not.
    auto c = seg("2026-12-16T10:10:00Z", 9000, "2026-12-16T10:10:30Z", "c");
    std::vector<SegmentFile> list = {a, b, c};
    struct Case {
        const char* from;
        const char* to;
        std::vector<std::string> found;
    };
    for (const Case& k : {
             Case{"2026-12-16T10:01:09Z", "2026-12-16T10:01:20Z", {"a", "b"}},  // a ends 9 s before
             Case{"2026-12-16T10:01:11Z", "2026-12-16T10:01:20Z", {"b"}},       // 11 s before
             Case{"2026-12-16T10:01:10Z", "2026-12-16T10:01:20Z", {"b"}},  // end > lo is strict
             Case{"2026-12-16T10:03:09Z", "2026-12-16T10:04:00Z", {"b"}},  // within 2 lengths
             Case{"2026-12-16T10:03:11Z", "2026-12-16T10:04:00Z", {}},     // beyond them
             Case{"2026-12-16T09:59:00Z", "2026-12-16T09:59:50Z", {}},     // start < hi is strict
             Case{"2026-12-16T09:59:00Z", "2026-12-16T09:59:51Z", {"a"}},
             Case{"2026-12-16T10:10:39Z", "2026-12-16T10:10:45Z", {"c"}},  // up to its last write
             Case{"2026-12-16T10:10:41Z", "2026-12-16T10:10:45Z", {}},
         }) {
        EXPECT_EQ(names(overlapping_segments(list, at(k.from), at(k.to), 60)), k.found) << k.from;
    }
}

// A segment starting exactly at the watermark counts as done, so a watermark of 10:01 leaves only
// the one of 10:02. Without a watermark the whole list is pending.
TEST(SegmentTimes, PendingCountsStrictlyAfterTheWatermark) {
    std::vector<SegmentFile> list = {seg("2026-12-16T10:00:00Z", 1, "2026-12-16T10:00:00Z"),
                                     seg("2026-12-16T10:01:00Z", 1, "2026-12-16T10:01:00Z"),
                                     seg("2026-12-16T10:02:00Z", 1, "2026-12-16T10:02:00Z")};
    EXPECT_EQ(pending_segment_count(list, std::nullopt), 3U);
    EXPECT_EQ(pending_segment_count(list, at("2026-12-16T10:01:00Z")), 1U);
    EXPECT_EQ(pending_segment_count(list, at("2026-12-16T09:00:00Z")), 3U);
    EXPECT_EQ(pending_segment_count(list, at("2026-12-16T10:02:00Z")), 0U);
    EXPECT_EQ(pending_segment_count({}, std::nullopt), 0U);
}

// A moment inside a closed segment gives that segment and the offset into it. A moment in or past
// the recording's open end falls back to the newest closed segment at offset 0. A moment before
// the first segment gives nothing.
TEST(SegmentTimes, FramePicks) {
    using K = FramePick::Kind;
    const UtcTime now = at("2026-12-16T10:02:30Z");
    auto a = seg("2026-12-16T10:00:00Z", 9000, "2026-12-16T10:01:00Z", "a");
    auto b = seg("2026-12-16T10:01:00Z", 9000, "2026-12-16T10:02:00Z", "b");
    // Written one second before now, so it counts as still being recorded.
    auto open = seg("2026-12-16T10:02:00Z", 9000, "2026-12-16T10:02:29Z", "open");
    // Last written 150 seconds before now, so as a lone segment it counts as closed. That write
    // lies before its start, so its end is taken as 10:03:00 and 10:02:01 falls inside it.
    auto old_last = seg("2026-12-16T10:02:00Z", 9000, "2026-12-16T10:00:00Z", "old");
    struct Case {
        const char* why;
        std::vector<SegmentFile> list;
        const char* t;
        // A default FramePick means that no segment can supply a picture.
        FramePick want;
    };
    for (const Case& c : {
             Case{"inside a closed one",
                  {a, b, open},
                  "2026-12-16T10:00:30.5Z",
                  {K::Exact, "/r/a", 30.5}},
             Case{"inside the one being written: the newest closed",
                  {a, b, open},
                  "2026-12-16T10:02:10Z",
                  {K::Newest, "/r/b", 0}},
             Case{"only the one being written", {open}, "2026-12-16T10:02:10Z", {}},
             Case{"before everything", {a, b, open}, "2026-12-16T09:00:00Z", {}},
             Case{"past the end: the newest closed is never the last of a list",
                  {a, b},
                  "2026-12-16T10:05:00Z",
                  {K::Newest, "/r/a", 0}},
             Case{"inside a last one quiet for longer than a length",
                  {old_last},
                  "2026-12-16T10:02:01Z",
                  {K::Exact, "/r/old", 1}},
             Case{"empty list", {}, "2026-12-16T10:00:00Z", {}},
         }) {
        EXPECT_EQ(pick_frame_segment(c.list, at(c.t), now, 60), c.want) << c.why;
    }
}

// Evidence of a working recorder is a segment of at least 4096 bytes written no earlier than the
// spawn. Neither of the first two meets both conditions.
TEST(SegmentTimes, FrameEvidenceAndTheGate) {
    const UtcTime spawn = at("2026-12-16T10:00:00Z");
    std::vector<SegmentFile> list = {seg("2026-12-16T09:59:00Z", 9000, "2026-12-16T09:59:59Z"),
                                     seg("2026-12-16T10:00:00Z", 4095, "2026-12-16T10:00:30Z")};
    EXPECT_FALSE(frame_evidence_present(list, spawn));  // the big one is older, the new one small
    list.push_back(seg("2026-12-16T10:00:30Z", 4096, "2026-12-16T10:00:00Z"));
    EXPECT_TRUE(frame_evidence_present(list, spawn));  // at the spawn time counts

    // The wait counts in whole seconds and has to exceed 120: 120.9 seconds count as 120 and pass,
    // 121 expire. Once the flag is true the gate no longer expires, even after an hour.
    EXPECT_FALSE(frame_gate_expired(spawn, false, at("2026-12-16T10:02:00.900Z"), 60));
    EXPECT_TRUE(frame_gate_expired(spawn, false, at("2026-12-16T10:02:01Z"), 60));
    EXPECT_FALSE(frame_gate_expired(spawn, true, at("2026-12-16T11:00:00Z"), 60));
}

// The picture with the later time wins in either argument position; the order matters only for a
// tie. A missing picture loses to one that is there.
TEST(SegmentPreview, FresherPictureAndReply) {
    SnapshotPicture one{"\xff\xd8one", at("2026-12-16T10:00:00Z")};
    SnapshotPicture two{"\xff\xd8two", at("2026-12-16T10:00:00Z")};
    SnapshotPicture later{"\xff\xd8later", at("2026-12-16T10:00:00.001Z")};
    EXPECT_EQ(pick_fresher_snapshot(one, two), one);  // a tie keeps the first
    EXPECT_EQ(pick_fresher_snapshot(one, later), later);
    EXPECT_EQ(pick_fresher_snapshot(later, one), later);
    EXPECT_EQ(pick_fresher_snapshot(std::nullopt, two), two);
    EXPECT_EQ(pick_fresher_snapshot(one, std::nullopt), one);
    EXPECT_EQ(pick_fresher_snapshot(std::nullopt, std::nullopt), std::nullopt);

    EXPECT_EQ(
        snapshot_data(std::nullopt).dump(),
        R"({"captured_at":null,"detail":"暂无可用画面（录像未启动或刚启动还没生成快照）","image_base64":null})");
    // The JSON library writes object keys in sorted order, so the whole text can be compared. A
    // picture leaves out the detail text, and a time on the full second is written without a
    // fraction.
    EXPECT_EQ(snapshot_data(SnapshotPicture{"abcd", at("2026-12-16T10:00:00Z")}).dump(),
              R"({"captured_at":"2026-12-16T10:00:00+00:00","image_base64":"YWJjZA=="})");
    // A microsecond is enough to bring the fraction back, written with six digits.
    EXPECT_EQ(snapshot_data(SnapshotPicture{"a", at("2026-12-16T10:00:00.000001Z")})["captured_at"],
              "2026-12-16T10:00:00.000001+00:00");
}

// Offsets are turned into UTC, so 18:00 at +08:00 is 10:00Z. Text that is not a full date and time
// gives nothing.
TEST(SegmentTimes, ClaimAndCloudTimes) {
    EXPECT_EQ(parse_claim_ts(std::string("2026-12-16T18:00:00+08:00")), at("2026-12-16T10:00:00Z"));
    EXPECT_EQ(parse_claim_ts(std::string("2026-12-16T10:00:00.5Z")), at("2026-12-16T10:00:00.5Z"));
    EXPECT_FALSE(parse_claim_ts(std::nullopt));
    EXPECT_FALSE(parse_claim_ts(std::string("yesterday")));
    EXPECT_EQ(parse_cloud_ts(nlohmann::json("2026-12-16T05:00:00-05:00")),
              at("2026-12-16T10:00:00Z"));
    // The cloud's value must be a JSON string; a number is refused and not read as a count of
    // seconds.
    EXPECT_FALSE(parse_cloud_ts(nlohmann::json(1765879200)));
    EXPECT_FALSE(parse_cloud_ts(nlohmann::json(nullptr)));
    EXPECT_FALSE(parse_cloud_ts(nlohmann::json("12:00")));
}

// The folder in a segment's name leads back to a camera by comparing it with the folder each
// camera maps to. A file in the root has no folder, so the legacy id decides, or the first camera
// when that id is not set.
TEST(SegmentCameras, WhichCloudCameraASegmentBelongsTo) {
    DeziZidadoSection legacy;
    legacy.camera_id = " cam-legacy ";
    DeziZidadoSection blank_legacy;
    blank_legacy.camera_id = "  ";
    DeziZidadoSection multi;
    multi.camera_id = "cam-legacy";
    // The ids cam:1 and cam_1 both map to the folder cam_1, so the order of this list decides
    // which camera owns it.
    multi.cameras = {LocalCameraEntry{.local_key = "usb-1", .camera_id = "cam:1"},
                     LocalCameraEntry{.local_key = "cloud:abc"},
                     LocalCameraEntry{.local_key = "usb-2", .camera_id = "cam_1"}};
    DeziZidadoSection blank_multi = multi;
    blank_multi.camera_id.reset();
    DeziZidadoSection none;
    struct Case {
        const char* why;
        // Held by reference, so the sections above have to outlive the table.
        const DeziZidadoSection& section;
        const char* name;
        std::optional<std::string> id;
    };
    for (const Case& c : {
             Case{"cam_1 folder: the first camera mapping there", multi,
                  "cam_1/seg-20261216T100000.mp4", "cam:1"},
             Case{"a camera without an id", multi, "cloud_abc/seg-20261216T100000.mp4",
                  std::nullopt},
             Case{"a folder no camera maps to", multi, "cam9/seg-20261216T100000.mp4",
                  std::nullopt},
             Case{"root file: the legacy id as stored", legacy, "seg-20261216T100000.mp4",
                  " cam-legacy "},
             Case{"root file, multi: still the legacy id", multi, "seg-20261216T100000.mp4",
                  "cam-legacy"},
             Case{"root file, no legacy id: the first camera", blank_multi,
                  "seg-20261216T100000.mp4", "cam:1"},
             Case{"blank legacy id: its own effective camera", blank_legacy,
                  "seg-20261216T100000.mp4", std::nullopt},
             Case{"nothing configured", none, "seg-20261216T100000.mp4", std::nullopt},
         }) {
        EXPECT_EQ(segment_camera_id(c.section, c.name), c.id) << c.why;
    }
}

// The root is used as it is while no cameras are listed. Once there is a list, each camera gets a
// folder named after its cloud id, or after its local key when the id is missing or blank.
TEST(SegmentCameras, CameraFolders) {
    DeziZidadoSection one;
    // The spaces around the path are dropped before it is used.
    one.segments_dir = " /data/pv ";
    LocalCameraEntry entry{.local_key = "cloud:abc", .camera_id = "A:1/B"};
    EXPECT_EQ(camera_segments_dir(one, entry), fs::path("/data/pv"));  // no cameras listed
    DeziZidadoSection multi = one;
    multi.cameras = {entry};
    // The slash has to be replaced as well as the colon, or the id would name a folder inside
    // another one, out of the scan's one-level reach.
    EXPECT_EQ(camera_segments_dir(multi, entry), fs::path("/data/pv/A_1_B"));
    EXPECT_EQ(
        camera_segments_dir(multi, LocalCameraEntry{.local_key = "cloud:abc", .camera_id = " "}),
        fs::path("/data/pv/cloud_abc"));
    // Two characters of three bytes each become two underscores, so the replacement works on
    // characters and not on bytes.
    EXPECT_EQ(camera_segments_dir(multi, LocalCameraEntry{.local_key = "相机1"}),
              fs::path("/data/pv/__1"));
}

}  // namespace
}  // namespace plenwarth
