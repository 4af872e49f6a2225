// The history queries on real files: paging and filters, the status summary
// (small, truncated and over 2 MiB), the tail block, finding one row, and
// damaged lines (not JSON, bytes that are not UTF-8) that are skipped
// rather than stopping the panel, the export or the status.
#include "dimensioning/dim_commands/history_query.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one history line whose reference and time follow from n: n = 2 gives "c2" and 2026-03-03,
// because the day is n % 9 + 1. That time is independent of `date`, which fills only local_date.
std::string line(int n, const char* date, const char* state, const char* ref = "R") {
    return json{{"at", "2026-03-0" + std::to_string(n % 9 + 1) + "T00:00:00+00:00"},
                {"client_ref", "c" + std::to_string(n)},
                {"local_date", date},
                {"n", n},
                {"state", state},
                {"subject_ref", ref}}
        .dump();
}

// Reduces rows to their n so that order and selection compare as plain lists; a row that is not an
// object shows up as -1.
std::vector<int> numbers(const std::vector<json>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.is_object() ? r["n"].get<int>() : -1);
    return out;
}

class HistoryQuery : public ::testing::Test {
protected:
    // Opening truncates, so a second call in a test replaces the history. Binary mode keeps line
    // ends and invalid bytes exactly as given.
    void write(std::string_view text) { std::ofstream(file_, std::ios::binary) << text; }
    test::TempDir tmp_;
    fs::path file_ = tmp_.path() / "dimensioning-history.jsonl";
};

TEST_F(HistoryQuery, PagesNewestFirst) {
    std::string text;
    for (int n = 1; n <= 5; ++n) text += line(n, "2026-03-01", "measured") + "\n";
    text += "\n   \nnot json\n";
    write(text);
    struct Case {
        std::uint64_t page, size;
        std::vector<int> rows;
    };
    // Page 0 reads as page 1 and size 0 as size 1, so page 2 of size 0 is the second newest row.
    // In the last case a skip of (page - 1) * size computed in 64 bits would wrap to 2 and show
    // row 3; the page must be empty instead.
    const Case cases[] = {
        {1, 20, {5, 4, 3, 2, 1}},
        {0, 2, {5, 4}},
        {2, 2, {3, 2}},
        {3, 2, {1}},
        {4, 2, {}},
        {1, 0, {5}},
        {2, 0, {4}},
        {1, 500, {5, 4, 3, 2, 1}},
        {UINT64_MAX, UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " size " << c.size);
        auto page = history_page_stream(file_, {}, c.page, c.size);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(numbers(page->rows), c.rows);
        // The match count belongs to the filter, not the page, so it stays 5 even on an empty
        // page.
        EXPECT_EQ(page->matched, 5u);
        EXPECT_EQ(page->total_lines, 6u) << "the line that is not JSON counts, blank ones do not";
    }
    // A history that does not exist yet is an empty result, not an error.
    auto missing = history_page_stream(tmp_.path() / "none.jsonl", {}, 1, 20);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->rows.empty());
    EXPECT_EQ(missing->total_lines, 0u);
}

TEST_F(HistoryQuery, FiltersTrimAndCompareAsSpecified) {
    const json rows[] = {
        json::parse(R"({"local_date":"2026-03-01","state":"queued","subject_ref":"abc-XYZ-1"})"),
        json::parse(R"({"state":"measured","subject_code":12,"client_ref":"xyz"})"),
        json::parse(R"({"local_date":"2026-03-02","state":"rejected","subject_code":"ΣΑΣ"})"),
    };
    struct Case {
        const char* name;
        HistoryFilter filter;
        std::vector<bool> pass;
    };
    // The filter fields are from, to, state and keyword. Both date bounds are inclusive, so equal
    // bounds select one day. A row without a date fails a lower bound but passes an upper one. In
    // the last case lowering ΣΑΣ must turn the final sigma into ς; a letter-by-letter mapping
    // gives σασ, which does not contain the keyword.
    const Case cases[] = {
        {"empty", {}, {true, true, true}},
        {"one day", {"2026-03-01", "2026-03-01", {}, {}}, {true, false, false}},
        {"from drops a row without a date", {"2026-03-01", {}, {}, {}}, {true, false, true}},
        {"to alone keeps it", {{}, "2026-03-01", {}, {}}, {true, true, false}},
        {"state trimmed", {{}, {}, "  queued ", {}}, {true, false, false}},
        {"blank fields are unset", {" ", "\t", "", "  "}, {true, true, true}},
        {"keyword any case, a number is not searched", {{}, {}, {}, "XYZ"}, {true, true, false}},
        {"full Unicode lower case", {{}, {}, {}, "σας"}, {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(history_row_matches(rows[i], c.filter), c.pass[i]) << "row " << i;
    }
}

TEST_F(HistoryQuery, DamagedLinesAreSkippedEverywhere) {
    // A line torn by a crash and a line with bytes that are not UTF-8 sit
    // between good lines: no query stops on them.
    write(line(1, "2026-03-01", "measured") + "\n{\"at\":\"2026-03-0\n" +
          R"({"client_ref":"c9","subject_ref":"bad)" + "\xff\xfe" + R"(","state":"measured"})" +
          "\n" + line(2, "2026-03-01", "queued") + "\n");

    auto page = history_page_stream(file_, {}, 1, 20);
    ASSERT_TRUE(page) << page.error();
    // Paging returns the newest first, while the unfiltered collection below keeps file order.
    EXPECT_EQ(numbers(page->rows), (std::vector<int>{2, 1}));
    EXPECT_EQ(page->matched, 2u);
    // The total counts the two damaged lines as well; matched and the status total leave them out.
    EXPECT_EQ(page->total_lines, 4u);

    auto all = history_collect_filtered(file_, {});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(numbers(*all), (std::vector<int>{1, 2}));

    // Both damaged lines lie before the row looked for, so the search has to pass them to reach
    // it.
    auto found = find_history_row(file_, "c2", "2026-03-03T00:00:00+00:00");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((**found)["n"], 2);

    const auto status = history_status(file_, "2026-03-01", 10);
    EXPECT_EQ(status.total_count, 2u);
    // A queued row counts as measured too: one measured and one queued row give measured 2 and
    // queued 1.
    EXPECT_EQ(status.today, json::parse(R"({"measured":2,"queued":1,"rejected":0})"));
}

TEST_F(HistoryQuery, FindTakesTheFirstExactMatch) {
    // The three times denote the same instant, but they are compared as text: ".500" skips the
    // ".5" row, and ".50" matches none. Rows 2 and 3 share both keys, and the earlier one wins.
    write(R"({"client_ref":"r","at":"2026-03-01T00:00:00.5+00:00","n":1})"
          "\n"
          R"({"client_ref":"r","at":"2026-03-01T00:00:00.500+00:00","n":2})"
          "\n"
          R"({"client_ref":"r","at":"2026-03-01T00:00:00.500+00:00","n":3})"
          "\n");
    auto found = find_history_row(file_, "r", "2026-03-01T00:00:00.500+00:00");
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((**found)["n"], 2);
    auto none = find_history_row(file_, "r", "2026-03-01T00:00:00.50+00:00");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto missing = find_history_row(tmp_.path() / "none", "r", "x");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(HistoryQuery, StatusCountsTodayAndTheNewestRows) {
    struct Case {
        const char* name;
        int lines;
        std::size_t pad;  // bytes of padding per line
        bool bad_utf8;    // one line of bytes that are not UTF-8 in the middle
    };
    // The second case is about 300 KB, so its tail block is cut by the number of lines; the third
    // is cut by size, with the padding bringing 3000 lines above 2 MiB.
    const Case cases[] = {
        {"small", 6, 0, false},
        {"2500 short lines: the tail block is truncated", 2500, 0, false},
        {"over 2 MiB with a line that is not UTF-8", 3000, 800, true},
    };
    // Even n fall on 2026-03-01, so that day sees only entries 0, 2 and 4: measured, queued and
    // cloud_rejected. The small case gives measured 2, queued 1 and rejected 0, since
    // cloud_rejected adds to no count.
    const char* states[] = {"measured", "queued", "queued", "rejected", "cloud_rejected", "x"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (int n = 0; n < c.lines; ++n) {
            json j = json::parse(line(n, n % 2 ? "2026-03-02" : "2026-03-01", states[n % 6]));
            if (c.pad) j["pad"] = std::string(c.pad, 'p');
            text += j.dump() + "\n";
            // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The line is extra to
            // c.lines, so a total equal to c.lines proves it was skipped.
            if (c.bad_utf8 && n == c.lines / 2) text += "{\"x\":\"\xc3\x28\"}\n";
        }
        write(text);
        // Today's counts by brute force over the rows written.
        json expected = json::parse(R"({"measured":0,"queued":0,"rejected":0})");
        for (int n = 0; n < c.lines; n += 2) {
            const std::string s = states[n % 6];
            if (s == "measured" || s == "queued")
                expected["measured"] = expected["measured"].get<int>() + 1;
            if (s == "queued") expected["queued"] = expected["queued"].get<int>() + 1;
            if (s == "rejected") expected["rejected"] = expected["rejected"].get<int>() + 1;
        }
        const auto status = history_status(file_, "2026-03-01", 10);
        EXPECT_EQ(status.total_count, static_cast<std::uint64_t>(c.lines));
        EXPECT_EQ(status.today, expected);
        std::vector<int> newest;
        // With fewer than ten lines the status returns what there is, six in the small case.
        for (int n = c.lines - 1; n >= 0 && newest.size() < std::min<std::size_t>(10, c.lines); --n)
            newest.push_back(n);
        EXPECT_EQ(numbers(status.recent_history), newest);
    }
}

TEST_F(HistoryQuery, TailBlockDropsItsCutFirstLine) {
    // 3 MiB of lines whose block happens to start right at a line start.
    const std::string one = std::string(1023, 'x');
    std::string text;
    // Two quotes, 1021 letters and the line feed make 1024 bytes, so the last 2 MiB begin exactly
    // at a line.
    for (int i = 0; i < 3 * 1024; ++i) text += "\"" + one.substr(0, 1021) + "\"\n";
    ASSERT_EQ(text.size(), 3u * 1024 * 1024);
    write(text);
    // The limit is far above the line count, so only the size of the block cuts here.
    auto block = read_jsonl_tail_block(file_, 1'000'000);
    EXPECT_TRUE(block.truncated);
    EXPECT_EQ(block.values.size(), 2047u) << "2048 lines in the block, the first dropped";
    auto capped = read_jsonl_tail_block(file_, 3);
    EXPECT_EQ(capped.values.size(), 3u);

    write("1\n2\n3\n");
    // The whole file fits in the block, so no first line is dropped. The limit alone cuts it,
    // keeps the newest values in file order and sets truncated.
    auto small = read_jsonl_tail_block(file_, 2);
    EXPECT_EQ(small.values, (std::vector<json>{2, 3}));
    EXPECT_TRUE(small.truncated);
    // As many lines as the limit allows is not a truncation.
    auto whole = read_jsonl_tail_block(file_, 3);
    EXPECT_FALSE(whole.truncated);
    EXPECT_FALSE(read_jsonl_tail_block(tmp_.path() / "none", 3).truncated);
}

}  // namespace
}  // namespace plenwarth::dim_commands
