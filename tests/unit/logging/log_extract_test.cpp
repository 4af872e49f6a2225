// Reading the logs back: tail, file order, full export, time-window segments.
#include <fstream>

#include "base/fmt_format.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"
#include "log_test_util.hpp"
#include "logging/local_time.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using test::utc;
using test::write_all;

// A log folder that is not the station's own (no media-server section).
class LogExtractTest : public ::testing::Test {
protected:
    // Log stamps are local times while the windows are given in UTC. Pinning the zone keeps the
    // expected results the same on every machine.
    test::ScopedTz tz_{"Europe/Berlin"};
    test::TempDir tmp_;
    // Must stay declared after tmp_, because members are initialised in declaration order and this
    // one reads the temporary folder's path.
    fs::path dir_ = tmp_.path();
    void put(const std::string& name, std::string_view text) { write_all(dir_ / name, text); }
};

TEST_F(LogExtractTest, TailLines) {
    put("hub.log", "a\r\nb\nc\n");
    // The CRLF after "a" counts as one line end, and the final newline does not produce an extra
    // empty line. Asking for more lines than the log has returns them all.
    EXPECT_EQ(tail_lines_in(dir_, 2), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(tail_lines_in(dir_, 10), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(tail_lines_in(dir_, 0), std::vector<std::string>{});
    put("hub.log", "ok\nbad \xff byte\n");
    EXPECT_EQ(tail_lines_in(dir_, 1), std::vector<std::string>{"bad \uFFFD byte"});

    auto missing = tail_lines_in(dir_ / "nowhere", 5);
    // Stops the test here if a value came back, because error() may be read only on a failed
    // result.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "读取日志失败 " + (dir_ / "nowhere" / "hub.log").string() +
                                   ": No such file or directory");
}

TEST_F(LogExtractTest, TailLinesReadOnlyTheEndOfALongLog) {
    std::string log;
    for (int i = 0; log.size() < 8 * 1024 * 1024; ++i)
        log += fmt::format("2025-03-01 08:00:00 line {:08} {}\n", i, std::string(80, 'x'));
    put("hub.log", log);
    std::vector<std::string> want;
    // The expected lines come from splitting the whole log in memory and keeping the last 300, so
    // the tail reader is compared with the plain, slow way.
    for_each_line(log, [&](std::string_view line) { want.emplace_back(line); });
    want.erase(want.begin(), want.end() - 300);
    // Bytes this process read, as the kernel counts them.
    auto read_so_far = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return std::uint64_t{0};
    };
    const std::uint64_t before = read_so_far();
    EXPECT_EQ(tail_lines_in(dir_, 300), want);
    // A line is 115 bytes, so 300 lines take about 34 KB out of more than 8 MiB. The bound leaves
    // room for block-wise reading and for the counter's own reads of /proc/self/io, but reading
    // the whole file would exceed it many times over.
    EXPECT_LT(read_so_far() - before, 256u * 1024);
    // A log without a line end, and one shorter than asked.
    put("hub.log", "one line");
    EXPECT_EQ(tail_lines_in(dir_, 300), std::vector<std::string>{"one line"});
}

TEST_F(LogExtractTest, ReadFileTailStartsAtAWholeLine) {
    const std::string line(99, 'x');
    std::string five_mib;
    for (int i = 0; five_mib.size() < 5 * 1024 * 1024; ++i)
        five_mib += fmt::format("{:08} {}\n", i, line);
    put("big.log", five_mib);
    auto tail = read_file_tail(dir_ / "big.log");
    ASSERT_TRUE(tail);
    EXPECT_LT(tail->size(), kFileTailBytes);
    // A line is 8 digits, a space and 99 x's, so its newline sits at index 108. A tail beginning
    // inside a line would show a smaller index. Dropping that cut line is also why the size stays
    // strictly below the limit.
    EXPECT_EQ(tail->find('\n'), 108u) << "starts at the beginning of a line";
    EXPECT_TRUE(five_mib.ends_with(*tail));

    std::string four_mib(kFileTailBytes, 'y');
    four_mib[100] = '\n';
    put("exact.log", four_mib);
    // A file of exactly the limit is returned whole. If it were treated as cut, everything up to
    // the newline at index 100 would be lost.
    EXPECT_EQ(read_file_tail(dir_ / "exact.log"), four_mib);
    EXPECT_FALSE(read_file_tail(dir_ / "missing.log"));
}

TEST_F(LogExtractTest, RotatedFilesInTheOrderTheyWereWritten) {
    for (const char* name :
         {"hub-2025-03-04-2.log", "hub-2025-03-04.log", "hub-2025-03-03.log",
          "hub-2025-03-04-10.log", "hub-2025-03-04-9.log", "hub-2025-03-04-x.log", "hub.log.1",
          "hub-notadate.log", ".hub-log-rotate.tmp"})
        put(name, "x\n");
    std::vector<std::string> got;
    for (const auto& p : log_files_chronological(dir_)) got.push_back(p.filename().string());
    // Suffixes are compared as numbers: 2, 9, 10. Plain string order would put -10 before -2, and
    // -2 before the unsuffixed file of that day. A suffix that is not a number sorts after the
    // numbered ones. Names without a valid date are left out, and so is hub.log.1. The current
    // hub.log closes the list even though this test never creates it.
    EXPECT_EQ(got, (std::vector<std::string>{"hub-2025-03-03.log", "hub-2025-03-04.log",
                                             "hub-2025-03-04-2.log", "hub-2025-03-04-9.log",
                                             "hub-2025-03-04-10.log", "hub-2025-03-04-x.log",
                                             "hub.log"}));
    // A missing folder still yields the current log's path, so the list is not empty and a caller
    // that opens it meets the read error itself.
    EXPECT_EQ(log_files_chronological(dir_ / "missing"),
              std::vector<fs::path>{dir_ / "missing" / "hub.log"});
}

TEST_F(LogExtractTest, FullExportUnderTheLimitJoinsEveryFileOldestFirst) {
    put("hub.log.2", "legacy two");
    put("hub.log.1", "legacy one\n");
    put("hub-2025-03-04.log", "rotated\n");
    put("hub.log", "current");
    put("hub-2025-03-03.log", "");                  // empty: nothing
    put("hub-2025-03-02.log", "not utf-8 \xff\n");  // skipped
    // Numbered legacy files come first, highest number first, because a higher number means an
    // older file. Then come the dated files and the current log. A newline is added after "legacy
    // two" and "current", which lack one; otherwise the next file's first line would be glued to
    // the previous file's last.
    EXPECT_EQ(full_log_text_in(dir_, kFullExportLimit),
              "legacy two\nlegacy one\nrotated\ncurrent\n");

    auto none = full_log_text_in(dir_ / "empty", kFullExportLimit);
    // With no log content at all the export is an error that names the current log's path, not an
    // empty text.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "读取日志失败 " + (dir_ / "empty" / "hub.log").string() + ": 暂无可导出的日志内容");
}

TEST_F(LogExtractTest, FullExportOverTheLimitKeepsTheNewestWholeLinesAfterANote) {
    const std::uint64_t M = 1024 * 1024;
    std::string old_file, mid_file;
    for (int i = 0; old_file.size() < M; ++i)
        old_file += fmt::format("2025-03-03 10:{:02}:{:02}  INFO old {}\n", i / 60 % 60, i % 60, i);
    for (int i = 0; mid_file.size() < M; ++i)
        mid_file += fmt::format("2025-03-04 11:{:02}:{:02}  INFO mid {}\n", i / 60 % 60, i % 60, i);
    put("hub-2025-03-02.log", "ancient\n");
    put("hub-2025-03-03.log", old_file);
    put("hub-2025-03-04.log", mid_file);
    put("hub.log", "2025-03-05 09:00:00  INFO newest\n");
    // The limit is 1.5 MiB while the two big files hold slightly over 1 MiB each. Filling from the
    // newest end takes hub.log and the whole middle file, which leaves a bit under 0.5 MiB for the
    // end of the old file and nothing for the ancient one.
    auto text = full_log_text_in(dir_, 3 * M / 2);
    ASSERT_TRUE(text);
    auto nl = text->find('\n');
    std::string note = text->substr(0, nl);
    std::string body = text->substr(nl + 1);
    // The limit applies to the log text alone; the note in front comes on top of it.
    EXPECT_LE(body.size(), 3 * M / 2);
    EXPECT_EQ(body.find("ancient"), std::string::npos) << "older files are left out";
    EXPECT_EQ(body.find("INFO old 0\n"), std::string::npos);
    EXPECT_TRUE(body.starts_with("2025-03-03 10:"))
        << "the oldest kept file starts at a whole line";
    // Stamps repeat after 3600 lines, but find() stops at the first match, which is the middle
    // file's first line. What stands before it must be an unbroken end of the old file.
    EXPECT_TRUE(old_file.ends_with(body.substr(0, body.find("2025-03-04 11:00:00"))));
    EXPECT_TRUE(body.ends_with(mid_file.substr(mid_file.size() - 200) +
                               "2025-03-05 09:00:00  INFO newest\n"));
    // The note gives the total size with one decimal but the limit in whole megabytes, so 1.5 MiB
    // appears as 1. Its start time is the first 19 bytes of the kept text, the length of a stamp.
    EXPECT_EQ(
        note,
        fmt::format(
            "（导出注记：全部日志约 2.0 MB，超过 1 MB 导出上限，本文件只含最新部分、自 {} 起，"
            "更早的日志已截断未包含）",
            body.substr(0, 19)));
}

TEST_F(LogExtractTest, FullExportWhenTheNewestFileAloneIsTooLarge) {
    put("hub.log", "line one\nline two\nline three\n");
    // The file has 29 bytes, and its last 20 are exactly "line two\nline three\n". The cut falls
    // on a line start, so "line two" is kept whole. It is shorter than a stamp, so the note quotes
    // the entire line, and both sizes round down to zero.
    EXPECT_EQ(
        full_log_text_in(dir_, 20).value(),
        "（导出注记：全部日志约 0.0 MB，超过 0 MB 导出上限，本文件只含最新部分、自 line two 起，"
        "更早的日志已截断未包含）\nline two\nline three\n");
}

// ---------------------------------------------------------------------------
// Segments

TEST_F(LogExtractTest, SegmentAcrossLegacyRotatedAndCurrentFiles) {
    // Berlin is UTC+1 in March before the switch.
    put("hub.log.1", "2025-03-03 09:00:00  INFO legacy\n");
    put("hub-2025-03-04.log",
        "2025-03-04 10:00:00  INFO before window\n"
        "  continuation of before\n"
        "2025-03-04 10:00:05  INFO at start\n"
        "stack line 1\n"
        "stack line 2\n");
    put("hub-2025-03-04-2.log",
        "continuation that crossed the rotation\n"
        "2025-03-04 10:30:00 ERROR in the middle\n");
    put("hub.log",
        "2025-03-04 11:00:00  INFO at end\n"
        "2025-03-04 11:00:01  INFO after window\n"
        "  continuation of after\n");
    auto seg = collect_log_segment(dir_, utc("2025-03-04T09:00:05Z"), utc("2025-03-04T10:00:00Z"),
                                   1 << 20);
    // In Berlin time the window runs from 10:00:05 to 11:00:00, and both ends are included.
    // Unstamped lines share the fate of the stamped line before them, even across files: the first
    // line of the -2 file continues "at start" from the file before it. The joined text has no
    // final newline.
    EXPECT_EQ(seg.text,
              "2025-03-04 10:00:05  INFO at start\n"
              "stack line 1\n"
              "stack line 2\n"
              "continuation that crossed the rotation\n"
              "2025-03-04 10:30:00 ERROR in the middle\n"
              "2025-03-04 11:00:00  INFO at end");
    // Continuation lines count too: three stamped lines and three unstamped ones.
    EXPECT_EQ(seg.lines, 6u);
    EXPECT_EQ(seg.actual_start, utc("2025-03-04T09:00:05Z"));
    EXPECT_EQ(seg.actual_end, utc("2025-03-04T10:00:00Z"));
    EXPECT_FALSE(seg.partial);
    EXPECT_FALSE(seg.truncated);
    EXPECT_FALSE(seg.empty);
}

TEST_F(LogExtractTest, SegmentPartialAndEmptyCases) {
    put("hub.log", "2025-03-04 10:00:00  INFO first\n2025-03-04 10:00:10  INFO second\n");
    struct Case {
        const char* why;
        const char* start;
        const char* end;
        bool partial;
        std::uint64_t lines;
    } cases[] = {
        {"window starts before the oldest line", "2025-03-04T08:00:00Z", "2025-03-04T09:00:05Z",
         true, 1},
        {"window inside the logs", "2025-03-04T09:00:00Z", "2025-03-04T09:00:10Z", false, 2},
        {"window after every line", "2025-03-04T12:00:00Z", "2025-03-04T13:00:00Z", false, 0},
    };
    // The oldest line is 09:00:00Z. A window that starts earlier may be missing lines that are no
    // longer there, so it is partial; one that starts exactly then is not. Finding nothing after
    // the last line is a complete answer, hence empty but not partial.
    for (const auto& c : cases) {
        auto seg = collect_log_segment(dir_, utc(c.start), utc(c.end), 1 << 20);
        EXPECT_EQ(seg.partial, c.partial) << c.why;
        EXPECT_EQ(seg.lines, c.lines) << c.why;
        EXPECT_EQ(seg.empty, c.lines == 0) << c.why;
        EXPECT_EQ(seg.actual_start.has_value(), c.lines > 0) << c.why;
    }
    put("hub.log", "no stamps at all\n");
    auto seg = collect_log_segment(dir_, utc("2025-03-04T08:00:00Z"), utc("2025-03-04T09:00:00Z"),
                                   1 << 20);
    // Without any stamped line the text cannot be placed in time, so it is left out instead of
    // guessed into the window.
    EXPECT_TRUE(seg.empty);
    EXPECT_FALSE(seg.partial) << "no stamped line and nothing failed";
}

TEST_F(LogExtractTest, UnstampedLinesAtTheStartWaitForTheFirstStampedLine) {
    put("hub-2025-03-04.log", "orphan 1\norphan 2\n2025-03-04 10:00:00  INFO first stamped\n");
    auto in = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"), utc("2025-03-04T09:30:00Z"),
                                  1 << 20);
    // The orphans have no stamped line before them, so they take the time of the next one,
    // 09:00:00Z. Moving the window start one second later, as below, therefore drops all three
    // lines together.
    EXPECT_EQ(in.text, "orphan 1\norphan 2\n2025-03-04 10:00:00  INFO first stamped");
    EXPECT_EQ(in.actual_start, utc("2025-03-04T09:00:00Z"));
    auto out = collect_log_segment(dir_, utc("2025-03-04T09:00:01Z"), utc("2025-03-04T09:30:00Z"),
                                   1 << 20);
    EXPECT_TRUE(out.empty);
}

TEST_F(LogExtractTest, UnreadableOrInvalidFilesMakeTheSegmentPartial) {
    put("hub.log", "2025-03-04 10:00:00  INFO ok \xff\n");
    auto seg = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"), utc("2025-03-04T09:00:00Z"),
                                   1 << 20);
    // Unlike the full export, which skips a file with invalid UTF-8, a segment keeps the line with
    // the byte replaced and reports itself as partial. Start and end are the same instant here,
    // which still matches a line because both ends are included.
    EXPECT_TRUE(seg.partial);
    EXPECT_EQ(seg.text, "2025-03-04 10:00:00  INFO ok \uFFFD");

    put("hub.log", "2025-03-04 10:00:00  INFO ok\n");
    // A directory fails to read even for root, whereas removing read permission would have no
    // effect in a test run as root.
    fs::create_directories(dir_ / "hub-2025-03-04.log");  // exists, cannot be read as a file
    seg = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"), utc("2025-03-04T09:00:00Z"),
                              1 << 20);
    EXPECT_TRUE(seg.partial);
    // The failed file does not stop the collection: the line from hub.log is still returned.
    EXPECT_EQ(seg.lines, 1u);
}

TEST_F(LogExtractTest, ByteLimitKeepsTheNewestLines) {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += fmt::format("2025-03-04 10:00:{:02}  INFO line {}\n", i, i);
    put("hub.log", text);
    const std::uint64_t per_line = std::string("2025-03-04 10:00:00  INFO line 0").size() + 1;
    auto seg = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"), utc("2025-03-04T09:01:00Z"),
                                   3 * per_line);
    EXPECT_TRUE(seg.truncated);
    EXPECT_EQ(seg.lines, 3u);
    // The reported start follows the lines that were kept, not the ones that matched the window
    // before the limit was applied.
    EXPECT_EQ(seg.actual_start, utc("2025-03-04T09:00:07Z"));
    EXPECT_EQ(seg.actual_end, utc("2025-03-04T09:00:09Z"));
    EXPECT_TRUE(seg.text.starts_with("2025-03-04 10:00:07"));

    auto exact = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"), utc("2025-03-04T09:01:00Z"),
                                     10 * per_line);
    // Ten lines cost exactly the limit, so reaching it is not truncation; only going beyond it is.
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(exact.lines, 10u);
}

TEST_F(LogExtractTest, ASingleLineLongerThanTheLimitIsCutAtItsFrontOnACharacterBoundary) {
    put("hub.log", "2025-03-04 10:00:00  INFO 一二三四五\n");  // each CJK character is 3 bytes
    struct Case {
        std::uint64_t limit;
        std::string text;
    } cases[] = {
        {8, "四五"},  // 7 bytes allowed: the cut lands inside 三 and moves forward to 四
        {7, "四五"},  // 6 bytes allowed: the cut lands exactly on 四
        {6, "五"},    // 5 bytes allowed: inside 四, forward to 五
        {1, ""},     {0, ""},
    };
    // One byte of the limit goes to the line's newline, so the text gets limit - 1 bytes. The cut
    // removes the stamp first, yet the line still counts and its time is still reported. That
    // holds even for limits 1 and 0, where no text is left.
    for (const auto& c : cases) {
        auto seg = collect_log_segment(dir_, utc("2025-03-04T09:00:00Z"),
                                       utc("2025-03-04T09:00:00Z"), c.limit);
        EXPECT_EQ(seg.text, c.text) << c.limit;
        EXPECT_TRUE(seg.truncated);
        EXPECT_EQ(seg.lines, 1u);
        EXPECT_EQ(seg.actual_start, utc("2025-03-04T09:00:00Z"));
    }
}

TEST_F(LogExtractTest, SegmentAcrossTheSpringForwardSwitch) {
    // 2025-03-30 in Berlin: 02:00 CET jumps to 03:00 CEST; 02:xx never happens.
    put("hub-2025-03-30.log",
        "2025-03-30 01:59:58  INFO before\n"
        "2025-03-30 01:59:59  INFO last CET second\n"
        "2025-03-30 02:30:00  INFO impossible time\n"
        "  continuation of the impossible line\n");
    put("hub.log",
        "2025-03-30 03:00:00  INFO first CEST second\n"
        "2025-03-30 03:00:01  INFO after\n");
    // Two real seconds around the switch, one local hour apart.
    auto seg = collect_log_segment(dir_, utc("2025-03-30T00:59:59Z"), utc("2025-03-30T01:00:00Z"),
                                   1 << 20);
    EXPECT_EQ(seg.text,
              "2025-03-30 01:59:59  INFO last CET second\n"
              "  continuation of the impossible line\n"
              "2025-03-30 03:00:00  INFO first CEST second")
        << "the impossible line is dropped; its continuation waits for the next stamped line";
    // The two lines need different offsets: 01:59:59 at UTC+1 is 00:59:59Z, and 03:00:00 at UTC+2
    // is 01:00:00Z. With one fixed offset for the whole day, one of them would fall outside this
    // two-second window.
    EXPECT_EQ(seg.actual_start, utc("2025-03-30T00:59:59Z"));
    EXPECT_EQ(seg.actual_end, utc("2025-03-30T01:00:00Z"));
    EXPECT_FALSE(seg.partial);
}

TEST_F(LogExtractTest, SegmentAcrossTheFallBackSwitch) {
    // 2025-10-26 in Berlin: 03:00 CEST goes back to 02:00 CET; 02:xx happens twice
    // and is read as the earlier (CEST) instant.
    put("hub-2025-10-26.log",
        "2025-10-26 02:30:00  INFO first pass\n"
        "2025-10-26 02:59:59  INFO end of first pass\n");
    put("hub.log",
        "2025-10-26 02:00:00  INFO second pass\n"
        "2025-10-26 03:00:00  INFO after\n");
    auto first = collect_log_segment(dir_, utc("2025-10-26T00:00:00Z"), utc("2025-10-26T00:59:59Z"),
                                     1 << 20);
    EXPECT_EQ(first.lines, 3u) << first.text;  // the second pass reads as 00:00Z: inside too
    // The start comes from the third line in file order, which reads as 00:00:00Z, and the end
    // from the second. They are therefore the earliest and latest instants kept, not those of the
    // first and last lines.
    EXPECT_EQ(first.actual_start, utc("2025-10-26T00:00:00Z"));
    EXPECT_EQ(first.actual_end, utc("2025-10-26T00:59:59Z"));
    auto later = collect_log_segment(dir_, utc("2025-10-26T01:30:00Z"), utc("2025-10-26T02:00:00Z"),
                                     1 << 20);
    // The line stamped 02:00:00 was read as 00:00:00Z, so it is outside this window, while
    // 03:00:00 at UTC+1 is exactly the window's end, 02:00:00Z.
    EXPECT_EQ(later.text, "2025-10-26 03:00:00  INFO after");
}

TEST(LocalToUtc, ReadingsAroundBothSwitchesAndAwayFromThem) {
    test::ScopedTz tz("Europe/Berlin");
    localtime::LocalToUtc conv;
    // Throws on a reading that does not parse. Returning nullopt instead would make a typo look
    // like a time inside the skipped hour, which the checks below expect as nullopt.
    auto at = [&](const char* text) -> std::optional<std::int64_t> {
        auto civil = localtime::parse_civil(text, '-');
        if (!civil) throw std::runtime_error("bad reading");
        return conv.convert(*civil);
    };
    auto secs = [](const char* rfc) { return unix_seconds(utc(rfc)); };
    EXPECT_EQ(at("2025-01-15 12:00:00"), secs("2025-01-15T11:00:00Z"));
    EXPECT_EQ(at("2025-07-15 12:00:00"), secs("2025-07-15T10:00:00Z"));
    EXPECT_EQ(at("2025-03-30 01:59:59"), secs("2025-03-30T00:59:59Z"));
    EXPECT_EQ(at("2025-03-30 02:00:00"), std::nullopt);
    EXPECT_EQ(at("2025-03-30 02:59:59"), std::nullopt);
    EXPECT_EQ(at("2025-03-30 03:00:00"), secs("2025-03-30T01:00:00Z"));
    EXPECT_EQ(at("2025-10-26 01:59:59"), secs("2025-10-25T23:59:59Z"));
    EXPECT_EQ(at("2025-10-26 02:00:00"), secs("2025-10-26T00:00:00Z"));
    EXPECT_EQ(at("2025-10-26 02:59:59"), secs("2025-10-26T00:59:59Z"));
    // One local second after 02:59:59 the UTC result jumps from 00:59:59Z to 02:00:00Z, because
    // the repeated hour is read as its first pass.
    EXPECT_EQ(at("2025-10-26 03:00:00"), secs("2025-10-26T02:00:00Z"));
    // Back and forth between hours (the per-hour memory must not leak).
    EXPECT_EQ(at("2025-03-30 02:30:00"), std::nullopt);
    EXPECT_EQ(at("2025-01-15 12:00:00"), secs("2025-01-15T11:00:00Z"));
}

TEST(ParseCivil, OnlyTheFixedNineteenByteForm) {
    EXPECT_TRUE(localtime::parse_civil("2025-03-04 10:11:12", '-'));
    // The second argument is the date separator, and text after the 19 bytes is ignored, so a
    // whole log line can be passed in.
    EXPECT_TRUE(localtime::parse_civil("2025/03/04 10:11:12 more", '/'));
    // The one-digit month is padded with a trailing x to 19 bytes, so it must fail on its digit
    // positions and not on its length. 2025 is not a leap year, so 29 February is rejected as
    // well.
    for (const char* bad :
         {"2025-03-04 10:11:1", "2025-3-04 10:11:12x", "2025-02-29 10:11:12", "2025-03-04T10:11:12",
          "2025-03-04 24:00:00", "2025-03-04 10:60:00", "2025/03/04 10:11:12", "<unknown time> x"})
        EXPECT_FALSE(localtime::parse_civil(bad, '-')) << bad;
}

// ---------------------------------------------------------------------------
// The station's own log folder also reads the media-server log.

class OwnLogDirTest : public test::SandboxTest {
protected:
    test::ScopedTz tz_{"Europe/Berlin"};
    fs::path media_ = config_dir() / "live" / "mediamtx.log";
    void SetUp() override { fs::create_directories(log_dir()); }
};

TEST_F(OwnLogDirTest, FullExportEndsWithTheMediaServerSection) {
    write_all(log_path(), "2025-03-04 10:00:00  INFO main\n");
    write_all(media_, "2025/03/04 10:00:01 INF relay ready\n");
    // The media-server log comes last under its own heading, whatever its times are, instead of
    // being merged by stamp with the main log.
    EXPECT_EQ(full_log_text().value(),
              "2025-03-04 10:00:00  INFO main\n===== live/mediamtx.log =====\n2025/03/04 10:00:01 "
              "INF relay ready\n");
    // The same folder named another way is still the station's own.
    EXPECT_NE(full_log_text_in(home() / "." / ".trevolan-hub", kFullExportLimit)->find("====="),
              std::string::npos);
}

TEST_F(OwnLogDirTest, SegmentAppendsMediaServerLinesAfterTheMainLog) {
    write_all(log_path(), "2025-03-04 09:00:00  INFO earlier\n2025-03-04 10:00:00  INFO main\n");
    write_all(media_,
              "preamble\n"
              "2025/03/04 09:59:59 INF too early\n"
              "2025/03/04 10:00:02 INF inside\n"
              "  detail of inside\n"
              "2025/03/04 10:30:00 INF too late\n");
    auto seg = collect_log_segment(log_dir(), utc("2025-03-04T09:00:00Z"),
                                   utc("2025-03-04T09:10:00Z"), 1 << 20);
    // The window is 10:00:00 to 10:10:00 in Berlin. The preamble takes the time of the stamped
    // line after it, 09:59:59, and drops out with it. Continuation lines get the [mediamtx] prefix
    // as well, so each line shows where it came from.
    EXPECT_EQ(seg.text,
              "2025-03-04 10:00:00  INFO main\n"
              "[mediamtx] 2025/03/04 10:00:02 INF inside\n"
              "[mediamtx]   detail of inside");
    // Both logs hold a line from before the window start, 09:00:00 and 09:59:59 local, so neither
    // can be missing earlier lines.
    EXPECT_FALSE(seg.partial);

    // The media-server log starting after the window start makes it partial.
    auto late = collect_log_segment(log_dir(), utc("2025-03-04T08:30:00Z"),
                                    utc("2025-03-04T09:10:00Z"), 1 << 20);
    // The window now starts at 09:30 local. The main log still reaches back to 09:00, so the flag
    // can come only from the media-server log, whose oldest stamp is 09:59:59.
    EXPECT_TRUE(late.partial);
}

}  // namespace
}  // namespace plenwarth
