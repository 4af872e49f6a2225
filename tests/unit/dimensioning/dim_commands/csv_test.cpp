// The records panel's commands on real files: page parameters, the CSV
// cells and tables, and the export of the history or the calibration log.
#include "dimensioning/dim_commands/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/history_query.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An unreadable file becomes the text "<missing>", so a comparison fails with a readable value
// instead of the test dereferencing an empty result.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Setup for the cell, paging and export tests. dir_ is derived from tmp_, so tmp_ must stay
// declared before it. The fixture only names the data directory; a test that writes there through
// a plain std::ofstream has to create it first.
class HistoryCsv : public ::testing::Test {
protected:
    test::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "data";
    // Export file names carry the local time, so the zone is pinned to UTC+8; with the machine's
    // own zone the expected names would vary.
    test::ScopedZone zone_{"Asia/Shanghai"};
};

TEST_F(HistoryCsv, Cells) {
    // A text is quoted when it holds a comma, a quote, a line feed or a carriage return, with
    // inner quotes doubled; outer spaces alone do not cause quoting. Arrays and objects go in as
    // their JSON text under the same rule. The apostrophe against formulas belongs to the content
    // and is added before quoting: "\tx" gets the apostrophe alone, while "\rx" gets it inside the
    // quotes. 12.0 keeps its decimal because it is a floating-point JSON number.
    const std::pair<json, const char*> cases[] = {
        {true, "true"},
        {false, "false"},
        {nullptr, ""},
        {300, "300"},
        {0.87, "0.87"},
        {12.0, "12.0"},
        {-3, "-3"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" spaced ", " spaced "},
        {json::array({400.0, 300.0, 200.5}), "\"[400.0,300.0,200.5]\""},
        {json{{"k", "v"}}, "\"{\"\"k\"\":\"\"v\"\"}\""},
        // Texts a spreadsheet would run as a formula start with a quote mark;
        // numbers stay numbers.
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a=b", "a=b"},
        {-3.5, "-3.5"},
    };
    for (const auto& [value, cell] : cases) EXPECT_EQ(csv_cell(value), cell) << value.dump();
}

TEST_F(HistoryCsv, Tables) {
    // The row holds dim_weight_g 5, yet the cell between 24000 and 1250 is expected to be empty:
    // the column is kept but its value is not exported. The absent subject_code and the null
    // reject_reason give empty cells too.
    const json row = json::parse(
        R"({"at":"2026-03-01T00:00:00+00:00","subject_ref":"a,b","length_mm":400,"width_mm":300,
            "height_mm":200,"true_volume_cm3":24000,"dim_volume_cm3":24000,"dim_weight_g":5,
            "weight_g":1250,"confidence":0.87,"state":"measured","reject_reason":null,
            "client_ref":"r1"})");
    // The second row is an array, not an object. It still yields a line, 14 empty cells and so 13
    // commas, which keeps the number of lines equal to the number of rows.
    EXPECT_EQ(history_rows_to_csv({row, json::array()}),
              "at,subject_code,subject_ref,length_mm,width_mm,height_mm,true_volume_cm3,"
              "dim_volume_cm3,dim_weight_g,weight_g,confidence,state,reject_reason,client_ref\n"
              "2026-03-01T00:00:00+00:00,,\"a,b\",400,300,200,24000,24000,,1250,0.87,measured,,r1\n"
              ",,,,,,,,,,,,,\n");
    const json cal = json::parse(
        R"({"at":"t","route":"a","known_mm":[400.0,300.0,200.5],"max_err_after_mm":0.5,
            "calibrated":true,"reject_reason":null,"simulated":false,"scale_persisted":true})");
    // known_mm stays a single cell: its JSON text contains commas, so the whole array is quoted.
    EXPECT_EQ(calibration_rows_to_csv({cal}),
              "at,route,known_mm,max_err_after_mm,calibrated,reject_reason,simulated,"
              "scale_persisted\nt,a,\"[400.0,300.0,200.5]\",0.5,true,,false,true\n");
}

TEST_F(HistoryCsv, PageParameters) {
    std::string text;
    // The file runs from oldest to newest, so n = 30 is the newest row and page p of size s begins
    // at n = 30 - (p - 1) * s.
    for (int n = 1; n <= 30; ++n)
        text += json{{"n", n}, {"local_date", "2026-03-01"}, {"state", "measured"}}.dump() + "\n";
    // std::ofstream does not create directories, so without this the history would silently not be
    // written.
    fs::create_directories(dir_);
    std::ofstream(history_path(dir_)) << text;
    struct Case {
        const char* params;
        std::uint64_t page, size;
        int first;  // n of the first row, 0 for none
    };
    // Page defaults to 1 and size to 20, also when the value is a string, negative or a
    // floating-point number such as 2.0. Integers are clamped instead: page 0 becomes 1, size 0
    // becomes 1 and size 500 becomes 200. Page 2 of size 10 skips 10 rows and begins at 20; page 2
    // of size 200 skips more than the 30 rows and is empty, but still reports the page asked for.
    const Case cases[] = {
        {"{}", 1, 20, 30},
        {"null", 1, 20, 30},
        {R"({"page":0,"page_size":0})", 1, 1, 30},
        {R"({"page":2,"page_size":500})", 2, 200, 0},
        {R"({"page":"2"})", 1, 20, 30},
        {R"({"page":-1})", 1, 20, 30},
        {R"({"page":2.0})", 1, 20, 30},
        {R"({"page":2,"page_size":10})", 2, 10, 20},
        {R"({"state":" measured ","from_date":"  "})", 1, 20, 30},
        {R"({"state":"queued"})", 1, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = history_page_result(dir_, json::parse(c.params));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ((*got)["page"], c.page);
        EXPECT_EQ((*got)["page_size"], c.size);
        // The total ignores the filter: it stays 30 for the "queued" case, which selects no row.
        EXPECT_EQ((*got)["total_lines"], 30);
        if (c.first == 0)
            EXPECT_TRUE((*got)["rows"].empty());
        else
            EXPECT_EQ((*got)["rows"][0]["n"], c.first);
    }
}

TEST_F(HistoryCsv, PageCommandSweepsFirst) {
    // This row is 454 days older than the date handed to the command, while the next one carries
    // that very date, so a sweep by local_date removes just the first.
    ASSERT_TRUE(append_jsonl(history_path(dir_), json{{"local_date", "2025-01-01"}}));
    ASSERT_TRUE(append_jsonl(history_path(dir_), json{{"local_date", "2026-03-31"}}));
    // A filter that selects nothing still sweeps.
    auto got = history_page_command(dir_, json{{"state", "queued"}},
                                    std::chrono::year{2026} / std::chrono::March / 31);
    ASSERT_TRUE(got) << got.error();
    // A total of 1 shows that the lines are counted after the sweep; counting first would give 2.
    EXPECT_EQ((*got)["total_lines"], 1);
    EXPECT_EQ((*got)["matched"], 0);
    EXPECT_EQ(slurp(history_path(dir_)), "{\"local_date\":\"2026-03-31\"}\n");
}

TEST_F(HistoryCsv, ExportWritesTheKindsFile) {
    const UtcTime now = *parse_rfc3339("2026-03-31T16:05:09Z");  // 00:05:09 next day in Shanghai

    // No history: the header alone.
    auto empty = export_csv(dir_, json::object(), now);
    ASSERT_TRUE(empty) << empty.error();
    // The name uses local time: 16:05:09Z plus 8 hours is 00:05:09 on 1 April. With `now` fixed, a
    // later export of the same kind lands on the same path and replaces this file.
    const fs::path records = dir_ / "morvanta-exports" / "morvanta-records-20260401-000509.csv";
    EXPECT_EQ((*empty)["path"], records.string());
    EXPECT_EQ((*empty)["rows"], 0);
    EXPECT_EQ((*empty)["bytes"], slurp(records).size());
    // The first line feed is also the last byte, so the file holds exactly one line.
    EXPECT_EQ(slurp(records).find('\n'), slurp(records).size() - 1);

    ASSERT_TRUE(
        append_jsonl(history_path(dir_), json{{"local_date", "2026-03-01"}, {"client_ref", "A"}}));
    ASSERT_TRUE(
        append_jsonl(history_path(dir_), json{{"local_date", "2026-03-02"}, {"client_ref", "B"}}));
    // This line has no local_date, so the from_date case below drops it and exports only the
    // "dual" line.
    ASSERT_TRUE(append_jsonl(calibration_log_path(dir_),
                             json{{"at", "2026-03-02T00:00:00+00:00"}, {"route", "a"}}));
    ASSERT_TRUE(append_jsonl(calibration_log_path(dir_), json{{"at", "2026-03-03T00:00:00+00:00"},
                                                              {"route", "dual"},
                                                              {"local_date", "2026-03-03"}}));

    // body is what must follow the header. In a history row client_ref is the 14th column, so a
    // row with nothing else exported is 13 commas and the reference.
    struct Case {
        const char* params;
        const char* file;
        std::string body;
    };
    // Only the exact kind "calibration" selects the calibration log. A capital letter or a leading
    // space falls back to the history, as the file name and rows show. The keyword "a" finds
    // client_ref "A" because case is ignored.
    const Case cases[] = {
        {R"({"from_date":"2026-03-02"})", "morvanta-records-20260401-000509.csv",
         ",,,,,,,,,,,,,B\n"},
        {R"({"kind":"Calibration","keyword":"a"})", "morvanta-records-20260401-000509.csv",
         ",,,,,,,,,,,,,A\n"},
        {R"({"kind":" calibration"})", "morvanta-records-20260401-000509.csv",
         ",,,,,,,,,,,,,A\n,,,,,,,,,,,,,B\n"},
        {R"({"kind":"calibration","from_date":"2026-03-03"})",
         "morvanta-calibration-20260401-000509.csv", "2026-03-03T00:00:00+00:00,dual,,,,,,\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = export_csv(dir_, json::parse(c.params), now);
        ASSERT_TRUE(got) << got.error();
        const fs::path file = dir_ / "morvanta-exports" / c.file;
        EXPECT_EQ((*got)["path"], file.string());
        const std::string text = slurp(file);
        // The suffix check alone would accept extra rows ahead of the body; the row count below
        // rules them out.
        EXPECT_TRUE(text.ends_with("\n" + c.body)) << text;
        EXPECT_EQ((*got)["bytes"], text.size());
        EXPECT_EQ((*got)["rows"], std::count(c.body.begin(), c.body.end(), '\n'));
    }

    // A regular file stands where the data directory should be, so the export directory cannot be
    // created beneath it, and the call must return an error.
    std::ofstream(tmp_.path() / "blocker") << "x";
    auto refused = export_csv(tmp_.path() / "blocker", json::object(), now);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("创建导出目录失败: ")) << refused.error();
}

// The queries read only the members they need; their answers must be those
// of the whole parsed lines (the collected rows), odd lines included.
TEST_F(HistoryCsv, QueriesAgreeWithTheWholeParsedLines) {
    // The position matters: the lookup at the end of the test expects odd[2]. The first eight
    // entries parse as JSON, the last four do not.
    const std::vector<std::string> odd = {
        // A repeated name: the last one counts.
        R"({"state":"rejected","state":"measured","local_date":"2026-03-31","client_ref":"x1"})",
        // Nested values in read members; numbers of every kind.
        R"({"client_ref":{"n":[1,{"a":"SKU-1"}]},"subject_code":"sku-1x","confidence":1.5e2,)"
        R"("length_mm":18446744073709551615,"width_mm":-9223372036854775808,"height_mm":-0,)"
        R"("weight_g":0.1000000000000000055511151231257827,"local_date":"2026-03-31",)"
        R"("state":"queued"})",
        R"({"reject_reason":{"code":"X","d":{"a":[true,null,[]]}},"at":"t1","client_ref":"c",)"
        R"("client_ref":"c2","state":{"x":1},"state":"rejected","local_date":"2026-03-31"})",
        R"({"subject_ref":"SKU-10","state":["measured"],"local_date":"2026-03-31","x":{"y":[{}]}})",
        // Not objects: counted and exported as empty rows.
        R"(["local_date","2026-03-31"])",
        R"("text")",
        "7",
        // A byte-order mark before the object.
        "\xEF\xBB\xBF"
        R"({"subject_code":"SKU-1 bom","state":"measured","local_date":"2026-03-31"})",
        // Not JSON: skipped by all.
        R"({"weight_g":1e999,"state":"measured","local_date":"2026-03-31"})",
        R"({"state":"measured"} x)",
        "{\"subject_code\":\"\xff\",\"state\":\"measured\"}",
        R"({"state":"measured",})",
    };
    // Plain lines with the odd ones among them and at the end.
    const auto history = [&](std::size_t min_bytes, std::size_t min_lines, std::size_t pad) {
        std::string text;
        // Both limits must be met before the loop ends; a caller passes 0 for the one it does not
        // need.
        for (std::size_t i = 0; text.size() < min_bytes || i < min_lines; ++i) {
            // The moduli mix dates and states independently. Subject codes repeat after 97 rows,
            // and the keyword "sku-1" matches SKU-1 and SKU-10 to SKU-19.
            json row = {{"at", "2026-03-31T08:00:00+08:00"},
                        {"local_date", i % 3 == 0 ? "2026-03-31" : "2026-03-30"},
                        {"state", i % 4 == 0 ? "queued" : (i % 5 == 0 ? "rejected" : "measured")},
                        {"subject_code", "SKU-" + std::to_string(i % 97)},
                        {"client_ref", "cr-" + std::to_string(i)},
                        {"length_mm", 400},
                        {"confidence", 0.93},
                        {"dispatch", {{"csv", "ok"}, {"serial", "off"}}},
                        {"pad", std::string(pad, 'p')}};
            text += row.dump() + "\n";
            // An odd line follows rows 0, 20, 40 and so on, taking the list in turn, so damaged
            // lines also lie deep inside the file.
            if (i % 20 == 0) text += odd[(i / 20) % odd.size()] + "\n";
        }
        // Ending with the whole list puts its eight parsable lines among the ten newest rows that
        // the status returns.
        for (const auto& line : odd) text += line + "\n";
        return text;
    };
    fs::create_directories(dir_);
    const fs::path path = history_path(dir_);

    // Status of a history larger than the tail block (streamed): the day's
    // counts, the total and the newest rows.
    ASSERT_TRUE(write_file_atomic(path, history(kTailBlockBytes + 4096, 0, 4000), 0600));
    // The unfiltered collection is the reference: whole rows in file order, against which the
    // other queries are compared.
    auto all = history_collect_filtered(path, {});
    ASSERT_TRUE(all) << all.error();
    const auto status = history_status(path, "2026-03-31", 10);
    EXPECT_EQ(status.today, summarize_history_for_date(*all, "2026-03-31"));
    EXPECT_EQ(status.total_count, all->size());
    ASSERT_EQ(status.recent_history.size(), 10u);
    // The status lists the newest first, so entry i mirrors the collected row at size - 1 - i.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(status.recent_history[i], (*all)[all->size() - 1 - i]) << i;

    // The filtered queries on a smaller history.
    ASSERT_TRUE(write_file_atomic(path, history(0, 300, 10), 0600));
    // The file was replaced, so the reference rows must be collected again.
    all = history_collect_filtered(path, {});
    ASSERT_TRUE(all) << all.error();

    const UtcTime now = *parse_rfc3339("2026-03-31T16:05:09Z");
    const fs::path exported = dir_ / "morvanta-exports" / "morvanta-records-20260401-000509.csv";
    // params and filter state the same criteria twice, once for the export and once for the direct
    // queries; they must be changed together.
    struct Case {
        const char* params;
        HistoryFilter filter;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"keyword":"sku-1"})", {{}, {}, {}, "sku-1"}},
        {R"({"state":"measured","from_date":"2026-03-31"})", {"2026-03-31", {}, "measured", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto rows = history_collect_filtered(path, c.filter);
        ASSERT_TRUE(rows) << rows.error();
        // The expected rows come from applying the row predicate to the fully parsed reference,
        // apart from the filtered query under test.
        std::vector<json> expected_rows;
        for (const auto& row : *all)
            if (history_row_matches(row, c.filter)) expected_rows.push_back(row);
        EXPECT_EQ(*rows, expected_rows);

        // The export, cell for cell.
        auto got = export_csv(dir_, json::parse(c.params), now);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(slurp(exported), history_rows_to_csv(*rows));
        EXPECT_EQ((*got)["rows"], rows->size());

        // A deep page: the same rows, newest first.
        auto page = history_page_stream(path, c.filter, 3, 7);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->matched, rows->size());
        // Page 3 of size 7 is full only with at least 21 matches. It skips 14 rows, so its first
        // row is at index size - 15.
        ASSERT_GE(rows->size(), 21u);
        ASSERT_EQ(page->rows.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ(page->rows[i], (*rows)[rows->size() - 15 - i]) << i;
    }

    // One row by reference and time: the first whose last members match, whole.
    auto found = find_history_row(path, "c2", "t1");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    // odd[2] names client_ref twice, "c" and then "c2". The lookup goes by the last one and
    // returns the row with its nested reject_reason intact; the overridden "c" finds nothing.
    EXPECT_EQ(**found, json::parse(odd[2]));
    auto none = find_history_row(path, "c", "t1");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace plenwarth::dim_commands
