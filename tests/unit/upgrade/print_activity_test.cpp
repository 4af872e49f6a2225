// Whether the station is printing, from the event bus's recent job and the
// print lines of the main log.
#include "upgrade/print_activity.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace plenwarth::upgrade {
namespace {

// Runs all three key readers over every line. The job and cloud readers return no value when they
// find no key, while test_print_key falls back to the plain "test-print".
TEST(PrintKeys, TieTheStartLineToItsEndLine) {
    struct Case {
        const char* line;
        std::optional<std::string> job, cloud;
        std::string test;
    };
    // A job id ends at a space, an ASCII or full-width comma, or the ideographic space U+3000, and
    // the first job_id in the line counts: "job_id=B3,more job_id=B4" gives B3. An id with no
    // characters is no id. A printer name needs its brackets in the right order and some text
    // between them.
    const Case cases[] = {
        {"收到打印任务：job_id=A1，打印机=P", "A1", std::nullopt, "test-print"},
        {"x job_id=B2 file_name=y", "B2", std::nullopt, "test-print"},
        {"x job_id=B3,more job_id=B4", "B3", std::nullopt, "test-print"},
        {"x job_id=B5\u3000y", "B5", std::nullopt, "test-print"},
        {"x job_id=", std::nullopt, std::nullopt, "test-print"},
        {"x job_id= y", std::nullopt, std::nullopt, "test-print"},
        {"领取任务 T9 成功", std::nullopt, "cloud:T9", "test-print"},
        {"任务 T9 打印完成", std::nullopt, "cloud:T9", "test-print"},
        {"任务 ", std::nullopt, std::nullopt, "test-print"},
        {"测试打印 → 「P1」", std::nullopt, std::nullopt, "test-print:P1"},
        {"测试打印「P1」已发送", std::nullopt, std::nullopt, "test-print:P1"},
        {"测试打印「」失败", std::nullopt, std::nullopt, "test-print"},
        {"测试打印」「P1", std::nullopt, std::nullopt, "test-print"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(job_id_after(c.line), c.job);
        EXPECT_EQ(cloud_task_id(c.line), c.cloud);
        EXPECT_EQ(test_print_key(c.line), c.test);
    }
}

// A fixed moment makes the ages below exact to the second, and the result does not depend on when
// or in which time zone the test runs.
constexpr std::int64_t kNow = 1'760'000'000;  // local seconds, counted as UTC

// A log line stamped `age` seconds before kNow.
std::string at(std::int64_t age, std::string_view text) {
    // A negative age gives a stamp later than kNow, which the cases use for a line from the
    // future.
    const std::time_t t = static_cast<std::time_t>(kNow - age);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The stamp takes 19 characters and its terminator, so 32 bytes leave room.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(stamp) + " [INFO] " + std::string(text);
}

// Passes false for the event bus, so the answer comes from the log lines alone.
bool busy(std::vector<std::string> lines) { return print_busy_decision(false, lines, kNow); }

// The window includes both its ends: ages 0 and 120 count, while 121 and -5 do not. The scanner
// line is recent enough but is not about printing.
TEST(PrintBusy, RecentPrintLinesCountForTwoMinutes) {
    struct Case {
        std::int64_t age;
        const char* text;
        bool busy;
    };
    const Case cases[] = {
        {30, "PrintJobCompleted job", true},
        {0, "打印完成", true},
        {120, "已发送到打印机 P1", true},
        {121, "printjobcompleted", false},
        {130, "PRINTJOBCOMPLETED", false},
        {-5, "printjobcompleted", false},  // stamped in the future
        {30, "扫码枪已连接", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(at(c.age, c.text));
        // The unrelated line behind it shows that a print line need not be the last one, and that
        // a fresh line alone does not make the station busy.
        EXPECT_EQ(busy({at(c.age, c.text), at(0, "其他行")}), c.busy);
    }
    // A line without a readable stamp is no recent print.
    EXPECT_FALSE(busy({"printjobcompleted without a time stamp"}));
    // Shaped like a stamp, but month 13 is no date, so it counts as unreadable.
    EXPECT_FALSE(busy({"2025-13-01 00:00:00 printjobcompleted"}));
}

// The stamped starts and ends are at least 200 s old, outside the two-minute window for recent
// lines. What decides here is whether a start has found its end.
TEST(PrintBusy, AJobStaysOpenUntilItsEndLine) {
    const std::string local_start =
        at(300, "收到打印任务：job_id=J1，打印机=P（usb），1 份，9 字节");
    const std::string local_end = at(200, "打印任务成功：job_id=J1，打印机=P");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool busy;
    };
    // Starts count up to and including 600 s, and a start without a stamp counts as open until its
    // end line comes. Position in the log decides, not the stamp: in "end before start" the end is
    // stamped 100 s later but stands first, so the job stays open. An end closes only a start with
    // the same key, so J2 does not close J1, nor P2 the test print on P1.
    const Case cases[] = {
        {"started, not ended", {local_start}, true},
        {"ended", {local_start, local_end}, false},
        {"another job ended", {local_start, at(200, "打印任务失败：job_id=J2，原因")}, true},
        {"start older than 600 s", {at(601, "收到打印任务：job_id=J1，打印机=P")}, false},
        {"start exactly 600 s old", {at(600, "收到打印任务：job_id=J1，打印机=P")}, true},
        {"start without a stamp", {"收到打印任务：job_id=J1，打印机=P"}, true},
        {"start without a stamp, ended",
         {"收到打印任务：job_id=J1", at(700, "打印任务成功：job_id=J1")},
         false},
        {"end before start", {local_end, local_start}, true},
        {"cloud job open", {at(300, "领取任务 T9 成功")}, true},
        {"cloud job printed", {at(300, "领取任务 T9 成功"), at(299, "任务 T9 打印完成")}, false},
        {"cloud job failed", {at(300, "领取任务 T9 成功"), at(299, "任务 T9 失败: 缺纸")}, false},
        {"test print open", {at(300, "测试打印 → 「P1」")}, true},
        {"test print sent", {at(300, "测试打印 → 「P1」"), at(299, "测试打印「P1」已发送")}, false},
        {"test print of another printer ended",
         {at(300, "测试打印 → 「P1」"), at(299, "测试打印「P2」超时")},
         true},
        {"job_id line of no job", {at(300, "job_id=J1 领取任务 T9 成功")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(busy(c.lines), c.busy);
    }
}

// An unreadable log is not taken as a sign of printing: the answer is then just the bus's flag. A
// readable but empty log does not overrule a busy bus either.
TEST(PrintBusy, TheBusAloneAnswersWhenTheLogCannotBeRead) {
    const Result<std::vector<std::string>> unreadable = std::unexpected(std::string("no log"));
    EXPECT_TRUE(print_busy_decision(true, unreadable, kNow));
    EXPECT_FALSE(print_busy_decision(false, unreadable, kNow));
    EXPECT_TRUE(print_busy_decision(true, std::vector<std::string>{}, kNow));
}

}  // namespace
}  // namespace plenwarth::upgrade
