// The rotating main-log writer and the retention sweep, on real files.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log_test_util.hpp"
#include "logging/logging.hpp"
#include "support/core/case_alone.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::year_month_day;
using test::read_all;
using test::write_all;

// The parts are stored unchecked, so an impossible date would be built without complaint; callers
// pass literal dates that exist.
constexpr year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Members are initialised in declaration order, and dir_ is built from tmp_, so tmp_ has to stay
// above it. The Berlin zone is set before the writer derives any local date, which is what the
// dated file names in these cases depend on.
class LogWriterTest : public ::testing::Test {
protected:
    test::ScopedTz tz_{"Europe/Berlin"};
    test::TempDir tmp_;
    // The fixture only names this folder. Cases that need files in place before the writer opens
    // create it themselves.
    fs::path dir_ = tmp_.path() / "logs";
    // 2025-03-04 10:11:12 in Berlin (CET, UTC+1).
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(test::utc("2025-03-04T09:11:12Z"));

    // The writer shares clock_ with the case, so moving the clock between two writes is enough to
    // bring about a change of day.
    RotatingWriter open(std::uint64_t limit) {
        auto made = RotatingMakeWriter::new_with_limit(dir_, limit, clock_);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        return made->make_writer();
    }
    std::string file(const std::string& name) { return read_all(dir_ / name); }
};

// Twenty writes of 1 MiB give 20 * 1,048,576 = 20,971,520 bytes, which the case expects to equal
// the limit. A line rotates the file only when the held bytes plus the line exceed the limit, not
// when they reach it.
TEST_F(LogWriterTest, SizeRotationAtTheExactBoundaryOfTheRealLimit) {
    auto w = open(kMainLogLimit);
    const std::string mib(1024 * 1024, 'a');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.write_all(mib));
    EXPECT_EQ(fs::file_size(dir_ / "hub.log"), kMainLogLimit)
        << "exactly the limit is still allowed";
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-03-04.log"));

    // This single byte would make the total limit + 1, so the full file is moved first and the
    // byte starts the new hub.log.
    ASSERT_TRUE(w.write_all("b"));
    EXPECT_EQ(fs::file_size(dir_ / "hub-2025-03-04.log"), kMainLogLimit);
    EXPECT_EQ(file("hub.log"), "b");
}

// Rotating an empty file would gain nothing, so an oversized line is written whole. The count then
// stands at 25 MiB, already past the limit, and any following line rotates, however short.
TEST_F(LogWriterTest, LineLongerThanTheLimitGoesWholeIntoAnEmptyFileAndTheNextLineRotates) {
    auto w = open(kMainLogLimit);
    const std::string huge(25 * 1024 * 1024, 'x');
    ASSERT_TRUE(w.write_all(huge));
    EXPECT_EQ(fs::file_size(dir_ / "hub.log"), huge.size());
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-03-04.log"));

    ASSERT_TRUE(w.write_all("next\n"));
    EXPECT_EQ(fs::file_size(dir_ / "hub-2025-03-04.log"), huge.size());
    EXPECT_EQ(file("hub.log"), "next\n");
}

TEST_F(LogWriterTest, SizeCountIncludesWhatTheFileHeldAtOpening) {
    fs::create_directories(dir_);
    write_all(dir_ / "hub.log", std::string(90, 'o'));
    // A freshly written file carries the real current time, while the writer runs on the 2025
    // clock. Without this line the file would count as one from another day, and the first write
    // would rotate it by date instead of testing the size count.
    fs::last_write_time(dir_ / "hub.log", fs::file_time_type::clock::from_sys(clock_->now()));
    auto w = open(100);
    ASSERT_TRUE(w.write_all(std::string(10, 'p')));  // 100: fits
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-03-04.log"));
    // The count is 90 + 10 = 100, so one more byte makes 101 and forces the rotation. A writer
    // that counted only its own bytes would see 11 and stay in the same file.
    ASSERT_TRUE(w.write_all("q"));
    EXPECT_EQ(file("hub-2025-03-04.log"), std::string(90, 'o') + std::string(10, 'p'));
    EXPECT_EQ(file("hub.log"), "q");
}

TEST_F(LogWriterTest, LocalMidnightRotatesASmallFileUnderThePreviousDate) {
    clock_->set_now(test::utc("2025-03-04T22:59:59Z"));  // 23:59:59 local
    auto w = open(kMainLogLimit);
    ASSERT_TRUE(w.write_all("before midnight\n"));
    // This is 23:00:00Z, still the 4th in UTC. A writer using UTC days would keep both lines in
    // one file.
    clock_->advance(1s);  // 00:00:00 local, 2025-03-05
    ASSERT_TRUE(w.write_all("after midnight\n"));
    EXPECT_EQ(file("hub-2025-03-04.log"), "before midnight\n");
    EXPECT_EQ(file("hub.log"), "after midnight\n");

    // The day is the local one: 23:30 UTC on the 5th is already the 6th in Berlin.
    clock_->set_now(test::utc("2025-03-05T23:30:00Z"));
    // The size is far below the limit, so the date alone causes this move. The moved file takes
    // the day its content belongs to, the 5th, not the day of the line that triggers the move.
    ASSERT_TRUE(w.write_all("the 6th\n"));
    EXPECT_EQ(file("hub-2025-03-05.log"), "after midnight\n");
}

// The local 30th runs from 23:00:00Z on the 29th to 22:00:00Z on the 30th. Counting 24 hours from
// the last midnight, or keeping the winter offset of one hour, would place the second change an
// hour late.
TEST_F(LogWriterTest, DayChangeAcrossTheDaylightSavingSwitchIsTheLocalOne) {
    // 2025-03-30: 02:00 CET becomes 03:00 CEST; that local day is 23 hours long.
    clock_->set_now(test::utc("2025-03-29T22:59:59Z"));  // 23:59:59 CET on the 29th
    auto w = open(kMainLogLimit);
    ASSERT_TRUE(w.write_all("29th\n"));
    clock_->advance(1s);
    ASSERT_TRUE(w.write_all("30th\n"));
    clock_->set_now(test::utc("2025-03-30T21:59:59Z"));  // 23:59:59 CEST, still the 30th
    ASSERT_TRUE(w.write_all("30th late\n"));
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-03-30.log"));
    // Now 22:00:00Z, which is 00:00:00 CEST on the 31st. With a fixed UTC+1 it would be 23:00 on
    // the 30th, and no rotation would follow.
    clock_->advance(1s);
    ASSERT_TRUE(w.write_all("31st\n"));
    EXPECT_EQ(file("hub-2025-03-29.log"), "29th\n");
    EXPECT_EQ(file("hub-2025-03-30.log"), "30th\n30th late\n");
    EXPECT_EQ(file("hub.log"), "31st\n");
}

// The date in the new name comes from the file's last change, since the new process has no memory
// of when the lines were written. The 1st is also within the seven days kept on the 4th, so the
// sweep that goes with a rotation leaves the moved file in place.
TEST_F(LogWriterTest, MainFileLeftFromAnEarlierDayIsMovedUnderItsOwnDateByTheFirstLine) {
    fs::create_directories(dir_);
    write_all(dir_ / "hub.log", "old day\n");
    // Last changed 2025-03-01 12:00 local.
    fs::last_write_time(dir_ / "hub.log",
                        fs::file_time_type::clock::from_sys(test::utc("2025-03-01T11:00:00Z")));
    auto w = open(kMainLogLimit);
    ASSERT_TRUE(w.write_all("new process\n"));
    EXPECT_EQ(file("hub-2025-03-01.log"), "old day\n");
    EXPECT_EQ(file("hub.log"), "new process\n");
}

// A taken name is never overwritten: the search for a free one goes on to -2, -3 and so on, even
// when the plain name comes from an earlier run.
TEST_F(LogWriterTest, FurtherRotationsOfOneDateTakeSequenceNumbers) {
    fs::create_directories(dir_);
    write_all(dir_ / "hub-2025-03-04.log", "from an earlier run\n");
    auto w = open(4);
    // Each line has 3 bytes and 3 + 3 = 6 exceeds 4, so every line after the first rotates: four
    // lines, three moves.
    for (const char* line : {"a1\n", "a2\n", "a3\n", "a4\n"}) ASSERT_TRUE(w.write_all(line));
    EXPECT_EQ(file("hub-2025-03-04.log"), "from an earlier run\n");
    EXPECT_EQ(file("hub-2025-03-04-2.log"), "a1\n");
    EXPECT_EQ(file("hub-2025-03-04-3.log"), "a2\n");
    EXPECT_EQ(file("hub-2025-03-04-4.log"), "a3\n");
    EXPECT_EQ(file("hub.log"), "a4\n");
}

TEST_F(LogWriterTest, FolderAndFilesAreOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 the system removes no permission bits, so the modes checked below are
    // those the writer asked for. The umask belongs to the whole process and is put back before
    // the checks.
    mode_t old = ::umask(0);
    auto w = open(4);
    ASSERT_TRUE(w.write_all("a1\n"));
    ASSERT_TRUE(w.write_all("a2\n"));
    ::umask(old);
    EXPECT_EQ(test::mode_of(dir_), 0700u);
    EXPECT_EQ(test::mode_of(dir_ / "hub.log"), 0600u);
    // A rename keeps the mode, so the rotated file shows the mode hub.log was created with.
    EXPECT_EQ(test::mode_of(dir_ / "hub-2025-03-04.log"), 0600u);
}

// Lowers the open-file limit so that the next open() fails with EMFILE.
class NoMoreFiles {
public:
    NoMoreFiles() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        // dup() returns the lowest free descriptor, which is the number the next open() would get.
        int next = ::dup(0);
        ::close(next);
        rlimit tight = old_;
        // Descriptors must be below the soft limit. If 7 is the lowest free one, a limit of 7
        // refuses it, while files already open keep working. The hard limit stays as it was, so
        // the destructor can raise the soft one again without privileges.
        tight.rlim_cur = static_cast<rlim_t>(next);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

// The limit is the process's: beside threads earlier cases left running it
// would fail them or they it, so the case runs in a process of its own.
TEST_F(LogWriterTest, FailedReopenAfterRotationKeepsLinesInAFileThatIsStillThere) {
    // The text must match the suite and case names declared below; rename them together.
    test::run_case_alone(
        "DISABLED_LogWriterTestAlone.FailedReopenAfterRotationKeepsLinesInAFileThatIsStillThere");
}

// GoogleTest leaves out suites whose names start with DISABLED_ in an ordinary run. The class adds
// nothing to the fixture and exists to give the case that prefix.
class DISABLED_LogWriterTestAlone : public LogWriterTest {};

TEST_F(DISABLED_LogWriterTestAlone, FailedReopenAfterRotationKeepsLinesInAFileThatIsStillThere) {
    auto w = open(4);
    ASSERT_TRUE(w.write_all("l0\n"));
    ASSERT_TRUE(w.write_all("l1\n"));  // one ordinary rotation first
    {
        // The limit ends with this block because the checks after it open files themselves.
        NoMoreFiles limit;
        // Rotation moves hub.log away but cannot open a fresh one.
        ASSERT_TRUE(w.write_all("l2\n"));
        // The writer still holds the descriptor of the file it moved, so l2 and l3 follow l1 under
        // the -2 name. Both writes report success, as no line was lost.
        ASSERT_TRUE(w.write_all("l3\n"));
    }
    // Nothing written during the failure went to an unlinked file.
    EXPECT_EQ(file("hub-2025-03-04.log"), "l0\n");
    EXPECT_EQ(file("hub-2025-03-04-2.log"), "l1\nl2\nl3\n");
    EXPECT_FALSE(fs::exists(dir_ / "hub.log"));
    EXPECT_FALSE(fs::exists(dir_ / ".hub-log-rotate.tmp"));

    // Once files can be opened again, the next write starts a fresh hub.log.
    ASSERT_TRUE(w.write_all("l4\n"));
    EXPECT_EQ(file("hub.log"), "l4\n");
    // The full listing also shows that no temporary file or extra sequence number is left over.
    // The -2 name sorts first because '-' comes before '.'.
    EXPECT_EQ(test::names_in(dir_),
              (std::vector<std::string>{"hub-2025-03-04-2.log", "hub-2025-03-04.log", "hub.log"}));
}

// Marks a file append-only while it lives: appends still work, but the file
// cannot be renamed, whatever the privileges of the test.
class AppendOnly {
public:
    // Setting the flag can fail for lack of privilege or file system support, so callers check
    // ok() before relying on it.
    explicit AppendOnly(const fs::path& path) : path_(path) { set_ = change(true); }
    ~AppendOnly() { release(); }
    bool ok() const { return set_; }
    const std::string& why() const { return why_; }
    // set_ stays true if clearing fails, so the destructor tries once more; after a success
    // further calls do nothing. The flag has to go, since an append-only file cannot be deleted
    // either.
    void release() {
        if (set_) set_ = !change(false);
    }

private:
    // The current flags are read first and only the append bit is changed, so the file's other
    // attributes survive. Read-only access is enough for both ioctl calls, and an append-only file
    // refuses a plain open for writing.
    bool change(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_with(errno);
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // close() may overwrite errno, so the ioctl's error is saved before it.
        const int err = errno;
        ::close(fd);
        return done || fail_with(err);
    }
    // The constant false lets callers record the reason and return in one statement.
    bool fail_with(int err) {
        why_ = std::strerror(err);
        return false;
    }
    fs::path path_;
    bool set_ = false;
    std::string why_;
};

// With a limit of 6 the first line, 6 bytes long, fills the file exactly, so the next line makes a
// rotation due. If the count were not reset after a failed move, each later line would try the
// move and sweep again.
TEST_F(LogWriterTest, FailedMoveStartsANewCountAndSweepsInsteadOfRetryingOnEveryLine) {
    auto w = open(6);
    ASSERT_TRUE(w.write_all("l0-aa\n"));
    write_all(dir_ / "hub-2025-02-01.log", "old\n");  // older than the seven days kept
    {
        AppendOnly pinned(dir_ / "hub.log");
        if (!pinned.ok()) GTEST_SKIP() << "no append-only flag here: " << pinned.why();
        ASSERT_TRUE(w.write_all("l1\n"));  // rotation is due; hub.log cannot be moved
        EXPECT_EQ(file("hub.log"), "l0-aa\nl1\n");
        EXPECT_FALSE(fs::exists(dir_ / "hub-2025-02-01.log")) << "the rotation still swept";
    }
    // The count started again at the failed rotation: this line fits, so
    // nothing moves although the file now could be.
    ASSERT_TRUE(w.write_all("l2\n"));
    EXPECT_EQ(file("hub.log"), "l0-aa\nl1\nl2\n");
    EXPECT_EQ(test::names_in(dir_), (std::vector<std::string>{"hub.log"}));
    // Now 6 + 3 = 9 exceeds 6. The flag is gone, so the move succeeds and takes all 12 bytes
    // gathered so far.
    ASSERT_TRUE(w.write_all("l3\n"));  // past the limit again: an ordinary rotation
    EXPECT_EQ(file("hub-2025-03-04.log"), "l0-aa\nl1\nl2\n");
    EXPECT_EQ(file("hub.log"), "l3\n");
}

TEST_F(LogWriterTest, MainFileRemovedFromOutsideIsRecreatedAtTheNextRotation) {
    auto w = open(4);
    ASSERT_TRUE(w.write_all("l1\n"));
    fs::remove_all(dir_);
    // The writer's count still holds the 3 bytes of l1, so 3 + 3 > 4 makes a rotation due even
    // though the file is gone. The mode check below shows the folder is made anew with owner-only
    // access.
    ASSERT_TRUE(w.write_all("l2\n"));  // rotation: nothing to move, folder and file made again
    EXPECT_EQ(file("hub.log"), "l2\n");
    EXPECT_EQ(test::mode_of(dir_), 0700u);
}

TEST_F(LogWriterTest, ConcurrentWritersNeverSplitALineBetweenFiles) {
    // Each line is 18 characters plus a newline, 19 bytes. A file takes 52 of them (988 bytes),
    // since a 53rd would make 1007, so 2000 lines spread over 39 files and the threads meet at
    // many rotations.
    auto w = open(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A failed ASSERT_TRUE returns from this lambda only; the other threads carry on.
            for (int i = 0; i < 500; ++i)
                ASSERT_TRUE(w.write_all(fmt::format("thread {} line {:04}\n", t, i)));
        });
    for (auto& th : threads) th.join();
    std::size_t lines = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        std::string text = read_all(e.path());
        EXPECT_LE(text.size(), 1000u);
        // The loop below relies on this: with a final newline find() always has a match. Without
        // one, nl would be npos, nl + 1 would wrap to 0 and the loop would start over.
        ASSERT_TRUE(text.empty() || text.back() == '\n') << e.path();
        lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        for (std::size_t pos = 0; pos < text.size();) {
            auto nl = text.find('\n', pos);
            // Mixed or torn lines would break the prefix or the length of 18.
            EXPECT_TRUE(text.compare(pos, 7, "thread ") == 0 && nl - pos == 18)
                << text.substr(pos, nl - pos);
            pos = nl + 1;
        }
    }
    // 4 threads times 500 lines. The total is far below the retention limit, so no sweep can have
    // removed any.
    EXPECT_EQ(lines, 2000u);
}

// ---------------------------------------------------------------------------
// Retention

TEST(RotatedFileDate, RecognisesOnlyDatedMainLogNames) {
    // A name counts when it has hub-, a real date with padded month and day, and .log at the very
    // end; other text may stand between date and ending. An empty date means the retention rules
    // leave the file alone.
    struct Case {
        const char* name;
        std::optional<year_month_day> date;
    } cases[] = {
        {"hub-2025-03-04.log", ymd(2025, 3, 4)},
        {"hub-2025-03-04-2.log", ymd(2025, 3, 4)},
        {"hub-2025-03-04-anything.log", ymd(2025, 3, 4)},
        {"hub.log", std::nullopt},
        {"hub.log.1", std::nullopt},
        {"hub-notadate.log", std::nullopt},
        {"hub-2025-3-4.log", std::nullopt},    // shorter than 18 bytes
        {"hub-2025-02-30.log", std::nullopt},  // no such day
        {"hub-2025-03-04.log.gz", std::nullopt},
        {".hub-log-rotate.tmp", std::nullopt},
        {"diag-queue.jsonl", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rotated_file_date(c.name), c.date) << c.name;
}

TEST(PlanRetention, AgeAndTotalSizeRules) {
    constexpr std::uint64_t M = 1024 * 1024;
    // The seven days kept include today, so they run from the 4th to the 10th, and the 3rd is the
    // first to expire.
    const auto today = ymd(2025, 3, 10);
    struct Case {
        const char* why;
        std::vector<RotatedFile> files;
        // The size of hub.log counts towards the total, but hub.log itself is never put on the
        // list.
        std::uint64_t active;
        // Order matters, as whole vectors are compared. In the second case the total is 250 + 10 =
        // 260 MiB; dropping the 7th gives 210, dropping the unnumbered file of the 8th gives 160,
        // and the pass stops there.
        std::vector<std::string> expect;
    } cases[] = {
        {"seven calendar days survive, the eighth goes",
         {{"hub-2025-03-04.log", ymd(2025, 3, 4), 1}, {"hub-2025-03-03.log", ymd(2025, 3, 3), 1}},
         0,
         {"hub-2025-03-03.log"}},
        {"oldest recent files go until the total with hub.log is at most 200 MiB",
         {{"hub-2025-03-09.log", ymd(2025, 3, 9), 50 * M},
          {"hub-2025-03-08-2.log", ymd(2025, 3, 8), 50 * M},
          {"hub-2025-03-08.log", ymd(2025, 3, 8), 50 * M},
          {"hub-2025-03-07.log", ymd(2025, 3, 7), 50 * M},
          {"hub-2025-03-10.log", ymd(2025, 3, 10), 50 * M}},
         10 * M,
         {"hub-2025-03-07.log", "hub-2025-03-08.log"}},
        {"a huge hub.log alone is never swept", {}, 300 * M, {}},
        {"hub.log beyond the limit takes every rotated file but not itself",
         {{"hub-2025-03-09.log", ymd(2025, 3, 9), 1}},
         300 * M,
         {"hub-2025-03-09.log"}},
        {"expired files first in date order, then the size pass",
         {{"hub-2025-03-09.log", ymd(2025, 3, 9), 150 * M},
          {"hub-2025-03-01.log", ymd(2025, 3, 1), 1 * M},
          {"hub-2025-03-08.log", ymd(2025, 3, 8), 100 * M},
          {"hub-2025-02-20.log", ymd(2025, 2, 20), 1 * M}},
         0,
         {"hub-2025-02-20.log", "hub-2025-03-01.log", "hub-2025-03-08.log"}},
        {"same-day files go oldest first by number: -2 before -10",
         {{"hub-2025-03-09-10.log", ymd(2025, 3, 9), 70 * M},
          {"hub-2025-03-09-2.log", ymd(2025, 3, 9), 70 * M},
          {"hub-2025-03-09.log", ymd(2025, 3, 9), 70 * M},
          {"hub-2025-03-09-3.log", ymd(2025, 3, 9), 70 * M}},
         0,
         {"hub-2025-03-09.log", "hub-2025-03-09-2.log"}},
        {"exactly at the limit: nothing goes",
         {{"hub-2025-03-09.log", ymd(2025, 3, 9), 100 * M}},
         100 * M,
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_retention(c.files, c.active, today, kRetentionTotal), c.expect) << c.why;
}

TEST(SweepRetention, RemovesOnlyExpiredAndExcessDatedFiles) {
    test::ScopedTz tz("Europe/Berlin");
    test::TempDir tmp;
    const fs::path d = tmp.path();
    constexpr std::uint64_t M = 1024 * 1024;
    auto sized = [&](const char* name, std::uint64_t size) {
        write_all(d / name, "");
        fs::resize_file(d / name, size);  // sparse: costs no disk
    };
    // At 300 MiB hub.log alone exceeds the 200 MiB total, so the size pass takes every dated file
    // that age has spared. The file of the 9th goes for size, that of the 3rd for age.
    sized("hub.log", 300 * M);
    sized("hub-2025-03-09.log", 1);
    sized("hub-2025-03-03.log", 1);
    // These names carry no valid date in the expected form, so they stay however large they are.
    for (const char* keep : {"hub.log.1", "hub.log.2", "hub.log.3", "hub.log.4", "hub-notadate.log",
                             "hub-2025-3-4.log", ".hub-log-rotate.tmp", "wes-outbox.jsonl"})
        sized(keep, 50 * M);
    ManualClock clock(test::utc("2025-03-10T08:00:00Z"));
    sweep_retention(d, clock);
    EXPECT_EQ(test::names_in(d),
              (std::vector<std::string>{".hub-log-rotate.tmp", "hub-2025-3-4.log",
                                        "hub-notadate.log", "hub.log", "hub.log.1", "hub.log.2",
                                        "hub.log.3", "hub.log.4", "wes-outbox.jsonl"}));
    sweep_retention(tmp.path() / "missing", clock);  // silent
}

TEST_F(LogWriterTest, RotationSweepsExpiredFiles) {
    fs::create_directories(dir_);
    write_all(dir_ / "hub-2025-02-01.log", "expired\n");
    write_all(dir_ / "hub-2025-03-01.log", "recent\n");
    // With a limit of 4, a1 fits into the new file and only a2 rotates, which separates the effect
    // of opening from that of rotating. On the 4th, the file of February 1st has expired and that
    // of March 1st has not.
    auto w = open(4);
    ASSERT_TRUE(w.write_all("a1\n"));
    EXPECT_TRUE(fs::exists(dir_ / "hub-2025-02-01.log")) << "opening the writer does not sweep";
    ASSERT_TRUE(w.write_all("a2\n"));
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-02-01.log"));
    EXPECT_TRUE(fs::exists(dir_ / "hub-2025-03-01.log"));
}

}  // namespace
}  // namespace plenwarth
