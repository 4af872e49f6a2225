// Bumping the monthly counters: what each stored form turns into after one
// bump, the UTC month boundary, broken files and concurrent bumps.
#include "dimensioning/dim_stats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_dispatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the counter file that holds measured and rejected totals per UTC month. Each test
// writes a starting file or none, lets bump_monthly_count read, change and rewrite it, then looks
// at the raw file or at monthly_summary, which gives one month's totals. Time is passed in by the
// caller, so this instant, half an hour before April in UTC, settles which month is counted.
const UtcTime kMarch = *parse_rfc3339("2025-03-31T23:30:00Z");

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads the file.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Parsing first makes comparisons ignore spacing and key order; the layout has a test of its own.
json stored(const fs::path& p) { return json::parse(read_file(p).value()); }

TEST(MonthlyCount, OneBumpFromEachStoredForm) {
    // One case: the file before the bump, the outcome that is counted, and the JSON expected
    // afterwards.
    struct Row {
        const char* name;
        const char* before;  // nullptr: no file
        const char* outcome;
        const char* after;
    };
    // Only whole numbers in the signed 64-bit range are counted on. Anything else starts from
    // zero, so "7" and even 3.0 become 1, and so does 9223372036854775808, one above the range. At
    // the top value the counter stays put instead of wrapping. A month entry of the wrong type is
    // left alone, while a wrong "months" is replaced and its sibling keys are kept.
    const Row rows[] = {
        {"first ever bump", nullptr, "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"white space reads as empty", "  \n\t", "rejected",
         R"({"months":{"2025-03":{"measured":0,"rejected":1}}})"},
        {"null becomes an object", "null", "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"earlier months stay", R"({"months":{"2025-02":{"measured":9,"rejected":2}}})", "measured",
         R"({"months":{"2025-02":{"measured":9,"rejected":2},"2025-03":{"measured":1,"rejected":0}}})"},
        {"counting on", R"({"months":{"2025-03":{"measured":41,"rejected":3}}})", "measured",
         R"({"months":{"2025-03":{"measured":42,"rejected":3}}})"},
        {"3.5 restarts", R"({"months":{"2025-03":{"measured":3.5,"rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"3.0 restarts", R"({"months":{"2025-03":{"measured":3.0,"rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"text restarts", R"({"months":{"2025-03":{"measured":"7","rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"above the 64-bit range restarts",
         R"({"months":{"2025-03":{"measured":9223372036854775808,"rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"the largest counter stays",
         R"({"months":{"2025-03":{"measured":9223372036854775807,"rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":9223372036854775807,"rejected":0}}})"},
        {"negative counts up", R"({"months":{"2025-03":{"measured":-5,"rejected":0}}})", "measured",
         R"({"months":{"2025-03":{"measured":-4,"rejected":0}}})"},
        {"a month that is a number counts nothing", R"({"months":{"2025-03":7}})", "measured",
         R"({"months":{"2025-03":7}})"},
        {"a month that is a list counts nothing", R"({"months":{"2025-03":[1]}})", "rejected",
         R"({"months":{"2025-03":[1]}})"},
        {"months not an object starts over", R"({"months":[],"keep":true})", "measured",
         R"({"keep":true,"months":{"2025-03":{"measured":1,"rejected":0}}})"},
        {"other keys survive", R"({"v":2,"months":{"2025-03":{"measured":1,"note":"x"}}})",
         "rejected", R"({"v":2,"months":{"2025-03":{"measured":1,"note":"x","rejected":1}}})"},
        {"another outcome is a counter of its own", nullptr, "retried",
         R"({"months":{"2025-03":{"measured":0,"rejected":0,"retried":1}}})"},
    };
    for (const auto& r : rows) {
        // A new folder for each row, so no counter file carries over from the row before.
        test::TempDir tmp;
        const fs::path p = tmp.path() / "dimensioning-stats.json";
        // A null pointer must not reach write, since a string_view cannot be made from it;
        // skipping the call is what leaves the file absent.
        if (r.before) write(p, r.before);
        bump_monthly_count(p, r.outcome, kMarch);
        EXPECT_EQ(stored(p), json::parse(r.after)) << r.name;
        // A leftover temporary file would mean that the rewrite did not finish with its rename.
        EXPECT_FALSE(fs::exists(tmp.path() / "dimensioning-stats.json.tmp")) << r.name;
    }
}

TEST(MonthlyCount, WrittenPrettyWithKeysAscending) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-stats.json";
    // The keys are planted in descending order, so the expected text also shows that they are
    // sorted on writing.
    write(p, R"({"z":1,"months":{"2025-03":{"rejected":2,"measured":1}}})");
    bump_monthly_count(p, "measured", kMarch);
    // Compares raw bytes: two spaces per level, and no line end after the last brace.
    EXPECT_EQ(read_file(p).value(),
              "{\n  \"months\": {\n    \"2025-03\": {\n      \"measured\": 2,\n"
              "      \"rejected\": 2\n    }\n  },\n  \"z\": 1\n}");
}

TEST(MonthlyCount, MonthIsTheUtcMonth) {
    // 00:30 on April 1st in Shanghai is still March in UTC.
    test::ScopedZone zone("Asia/Shanghai");
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-stats.json";
    // This is 16:30 UTC on March 31st, so it counts for March. The next bump falls on the very
    // first instant of April in UTC.
    bump_monthly_count(p, "measured", *parse_rfc3339("2025-04-01T00:30:00+08:00"));
    bump_monthly_count(p, "measured", *parse_rfc3339("2025-04-01T00:00:00Z"));
    EXPECT_EQ(stored(p), json::parse(R"({"months":{"2025-03":{"measured":1,"rejected":0},)"
                                     R"("2025-04":{"measured":1,"rejected":0}}})"));
    // The summary takes only the month of the given time, so the March bump does not show up in
    // it.
    EXPECT_EQ(monthly_summary(p, *parse_rfc3339("2025-04-15T00:00:00Z")),
              json::parse(R"({"measured":1,"month":"2025-04","rejected":0})"));
}

TEST(MonthlyCount, CorruptFileIsSetAsideAndCountingRestarts) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-stats.json";
    write(p, "{\"months\": {");
    bump_monthly_count(p, "measured", kMarch);
    // The suffix is the time of the bump in whole seconds, here 1743463800, and not the real time
    // of the test run.
    const fs::path aside =
        tmp.path() / ("dimensioning-stats.json.bad-" + std::to_string(unix_seconds(kMarch)));
    // The broken text is kept byte for byte under the new name, while the counters start again
    // from nothing.
    EXPECT_EQ(read_file(aside).value(), "{\"months\": {");
    EXPECT_EQ(stored(p), json::parse(R"({"months":{"2025-03":{"measured":1,"rejected":0}}})"));
}

// The parent folder is not created and the bump raises no error, so this count is simply gone.
// Reading the summary afterwards still works and gives zero.
TEST(MonthlyCount, MissingFolderLosesTheBumpQuietly) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "gone" / "dimensioning-stats.json";
    bump_monthly_count(p, "measured", kMarch);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(monthly_summary(p, kMarch)["measured"], 0);
}

TEST(MonthlyCount, ConcurrentBumpsAllCount) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-stats.json";
    // Eight threads with 25 bumps each make 200. Even thread numbers count measured and odd ones
    // rejected, so each should reach 100; two overlapping read and write cycles would lose a bump
    // and leave a total short.
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The thread number is captured by value because the loop goes on changing it. The
            // path is shared by reference, which holds as long as the threads are joined before it
            // goes away.
            for (int i = 0; i < kEach; ++i)
                bump_monthly_count(p, t % 2 ? "rejected" : "measured", kMarch);
        });
    // All threads must be done before the totals are read, and destroying one that is still
    // joinable would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(monthly_summary(p, kMarch),
              json::parse(R"({"measured":100,"month":"2025-03","rejected":100})"));
}

}  // namespace
}  // namespace plenwarth::dim_dispatch
