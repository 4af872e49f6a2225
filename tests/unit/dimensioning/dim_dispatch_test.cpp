// The local outputs that need no device: templates, CSV cells, the daily CSV
// file and the dispatch results. Serial devices and the keyboard wedge are
// exercised against real ptys and programs in the integration tests.
#include "dimensioning/dim_dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_dispatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The shared record: each side 100 mm, 1000 g, 1000 cm3 and the texts "TEST". Its `station_code`
// is null, which is why CSV results for it mention that column as skipped.
const json kSample = dispatch_test_payload("2025-03-01T08:00:00+00:00", std::nullopt);

// Works on a copy, so the shared sample stays unchanged. A key the sample lacks is added, and
// nullptr stores a JSON null.
json sample_with(const char* key, json value) {
    json r = kSample;
    r[key] = std::move(value);
    return r;
}

TEST(RenderTemplate, Placeholders) {
    struct Row {
        const char* name;
        const char* tmpl;
        json record;
        const char* want;
    };
    // Rounding rows use ties that binary floating point holds exactly: 125 g is 0.125 kg and goes
    // to the even 0.12, 375 g goes to 0.38, and 250 cm3 is 0.25 l and becomes 0.2. A float is
    // refused for whole-number fields such as {L}, yet {WEIGHT_KG} accepts 1500.0. In "{{L}" the
    // name runs from the first brace and is unknown, so the text stays. Control characters,
    // including U+0085 and DEL, are removed from record values but kept when the template itself
    // contains them.
    const Row rows[] = {
        {"default serial template", "{L}x{W}x{H}mm {WEIGHT_KG}kg", kSample, "100x100x100mm 1.00kg"},
        {"default wedge template", "{L}\t{W}\t{H}\t{WEIGHT_KG}", kSample, "100\t100\t100\t1.00"},
        {"unknown and empty names stay", "{L}{X}{}", kSample, "100{X}{}"},
        {"no closing brace", "{L} {W", kSample, "100 {W"},
        {"double opening brace", "{{L}", kSample, "{{L}"},
        {"lone closing brace", "} {L}}", kSample, "} 100}"},
        {"lower case is unknown", "{l}", kSample, "{l}"},
        {"null text renders nothing", "[{REF}]", sample_with("subject_ref", nullptr), "[]"},
        {"missing number renders nothing", "[{L}]", json{{"width_mm", 3}}, "[]"},
        {"a float is no whole number", "[{L}]", sample_with("length_mm", 100.0), "[]"},
        {"above the signed range", "[{WEIGHT_G}]", sample_with("weight_g", 18446744073709551615u),
         "[]"},
        {"negative whole number", "{WEIGHT_G}", sample_with("weight_g", -7), "-7"},
        {"1234 g", "{WEIGHT_KG}", sample_with("weight_g", 1234), "1.23"},
        {"125 g, half to even", "{WEIGHT_KG}", sample_with("weight_g", 125), "0.12"},
        {"375 g, half to even", "{WEIGHT_KG}", sample_with("weight_g", 375), "0.38"},
        {"0 g", "{WEIGHT_KG}", sample_with("weight_g", 0), "0.00"},
        {"kg from a float", "{WEIGHT_KG}", sample_with("weight_g", 1500.0), "1.50"},
        {"250 cm3", "{VOL_L} {VOL_CM3}", sample_with("dim_volume_cm3", 250), "0.2 250"},
        {"1000 cm3", "{VOL_L}", kSample, "1.0"},
        {"no volume in a real record", "[{VOL_L}|{VOL_CM3}]", json{{"length_mm", 1}}, "[|]"},
        {"texts", "{TYPE}/{REF}/{CODE}/{STATION}/{CLIENT_REF}/{MEASURED_AT}",
         sample_with("station_code", "S1"), "item/TEST/TEST/S1/TEST/2025-03-01T08:00:00+00:00"},
        {"flags", "{FLAGS}", sample_with("flags", json{"overhang", 3, "over_height"}),
         "overhang|over_height"},
        {"a value cannot press keys", "{REF}\t{CODE}\n",
         sample_with("subject_ref", "A\nB\tC\rD\x1b[E\u0085F\u4e2d\x7f"), "ABCD[EF\u4e2d\tTEST\n"},
        {"the template's own breaks stay", "a\r\nb", kSample, "a\r\nb"},
    };
    for (const auto& r : rows) EXPECT_EQ(render_template(r.tmpl, r.record), r.want) << r.name;
}

TEST(CsvEscape, Cells) {
    // Quotes are added only for a comma, a quote, CR or LF, and inner quotes are doubled. A
    // semicolon does not separate cells here, so it needs none.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"cr\r", "\"cr\r\""},
        {"lf\n", "\"lf\n\""},
        {"semi;colon", "semi;colon"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(csv_escape(in), want) << in;
}

TEST(CsvTextCell, FormulasBecomeText) {
    // Spreadsheets can read a cell starting with one of these characters as a formula, so an
    // apostrophe is put in front. Only the first character counts: "a=b" and " =x" pass unchanged.
    // The apostrophe is added before the CSV quoting, so it ends up inside the quotes in
    // "'=A1,B1".
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},        {"plain", "plain"},  {"=1+2", "'=1+2"},
        {"+1", "'+1"},   {"-1", "'-1"},       {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"}, {"\rx", "\"'\rx\""}, {"=A1,B1", "\"'=A1,B1\""},
        {"a=b", "a=b"},  {" =x", " =x"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(csv_text_cell(in), want) << in;
}

class DailyCsv : public test::SandboxTest {
protected:
    // Members are initialised before this body runs, so clock_ already exists. The options share
    // the same clock object, and advancing clock_ in a test changes the day the driver sees.
    DailyCsv() {
        settings_.csv_enabled = true;
        opts_.clock = clock_;
    }
    // Two levels that do not exist at first, so the driver has to create the whole path.
    fs::path dir() const { return home() / "out" / "nested"; }
    fs::path file(const char* day) const {
        return dir() / (std::string("morvanta-") + day + ".csv");
    }
    // Passes the current settings on each call, so a test can change the columns between two rows.
    std::string csv(const json& record) { return csv_driver(settings_, record, dir(), opts_); }

    // One second before midnight UTC, so that a small advance reaches the next day.
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T23:59:59Z"));
    DimDispatchSection settings_;
    DispatchOptions opts_;
};

TEST_F(DailyCsv, HeaderOnceThenRowsAndANewFileEachUtcDay) {
    const json record = sample_with("station_code", "S1");
    EXPECT_EQ(csv(record), "ok");
    EXPECT_EQ(csv(record), "ok");
    // Moves the clock to 2025-03-02T00:00:00Z. The next row must start a new file with a header of
    // its own.
    clock_->advance(std::chrono::seconds{1});
    EXPECT_EQ(csv(kSample), "ok (unknown columns skipped: station_code)");
    const std::string header =
        "measured_at,subject_ref,subject_code,length_mm,width_mm,height_mm,dim_volume_cm3,"
        "weight_g,station_code\n";
    // The trailing comma leaves the last cell open: "S1" completes it for the first file, and it
    // stays empty for the null station code in the second.
    const std::string row = "2025-03-01T08:00:00+00:00,TEST,TEST,100,100,100,1000,1000,";
    EXPECT_EQ(read_file(file("2025-03-01")).value(), header + row + "S1\n" + row + "S1\n");
    EXPECT_EQ(read_file(file("2025-03-02")).value(), header + row + "\n")
        << "the day of writing, not of measured_at";
}

TEST_F(DailyCsv, CellsByKindAndSkippedColumns) {
    // Names are matched exactly, so "Weight_g" is a different column from "weight_g".
    settings_.csv_columns = {"subject_ref", "weight_g",        "flags",       "dim_volume_cm3",
                             "Weight_g",    "true_volume_cm3", "subject_code"};
    json record = kSample;
    record["subject_ref"] = "a,\"b\"";
    // A float in a whole-number column gives an empty cell, and the column is reported. The same
    // happens to the number stored in `subject_code`, which must be text, and to the erased
    // volume.
    record["weight_g"] = 1200.0;
    // The 3 is not text, so it is left out of the joined flags without the column being reported.
    record["flags"] = json{"overhang", 3, "over_height"};
    record.erase("dim_volume_cm3");
    record["subject_code"] = 5;
    EXPECT_EQ(csv(record),
              "ok (unknown columns skipped: weight_g,dim_volume_cm3,Weight_g,true_volume_cm3,"
              "subject_code)");
    record["flags"] = json::array();
    // This call also writes the second row, whose flags cell is empty although the column is not
    // reported as skipped.
    EXPECT_EQ(csv(record).find("flags"), std::string::npos) << "[] is a value";
    // Skipped columns keep their place as empty cells. Each row has six separators for seven
    // columns, which keeps the values under their headings.
    EXPECT_EQ(read_file(file("2025-03-01")).value(),
              "subject_ref,weight_g,flags,dim_volume_cm3,Weight_g,true_volume_cm3,subject_code\n"
              "\"a,\"\"b\"\"\",,overhang|over_height,,,,\n"
              "\"a,\"\"b\"\"\",,,,,,\n");
}

TEST_F(DailyCsv, TextCellsNeverCarryFormulas) {
    settings_.csv_columns = {"subject_ref", "subject_code", "weight_g", "flags", "=cmd"};
    json record = kSample;
    record["subject_ref"] = "=HYPERLINK(\"http://x\")";
    record["subject_code"] = "@SUM(A1:A9)";
    // A negative number is written as it is, without an apostrophe. Only text cells and headings
    // are guarded, and -5 has to stay a number.
    record["weight_g"] = -5;
    // The flags are joined first and then guarded as one cell, so "-x|y" gets a single apostrophe
    // at its start.
    record["flags"] = json{"-x", "y"};
    // The result text names the column as configured, while the heading in the file carries the
    // apostrophe.
    EXPECT_EQ(csv(record), "ok (unknown columns skipped: =cmd)");
    EXPECT_EQ(read_file(file("2025-03-01")).value(),
              "subject_ref,subject_code,weight_g,flags,'=cmd\n"
              "\"'=HYPERLINK(\"\"http://x\"\")\",'@SUM(A1:A9),-5,'-x|y,\n");
}

TEST_F(DailyCsv, EscapedHeaderAndEmptyColumnList) {
    settings_.csv_columns = {"a,b"};
    EXPECT_EQ(csv(kSample), "ok (unknown columns skipped: a,b)");
    // The heading is quoted because of its comma. The single unknown column leaves an empty row,
    // hence the bare second line break.
    EXPECT_EQ(read_file(file("2025-03-01")).value(), "\"a,b\"\n\n");
    settings_.csv_columns.clear();
    // A header is written only when a file is new, so the clock moves to another day to show the
    // header of an empty column list.
    clock_->advance(std::chrono::hours{24});
    EXPECT_EQ(csv(kSample), "ok");
    EXPECT_EQ(read_file(file("2025-03-02")).value(), "\n\n");
}

TEST_F(DailyCsv, ChangedColumnsKeepTheFirstHeader) {
    EXPECT_EQ(csv(sample_with("station_code", "S")), "ok");
    // The header is not compared with the columns on later writes. The second row follows the new
    // setting and holds one cell, below the nine headings of the first call.
    settings_.csv_columns = {"client_ref"};
    EXPECT_EQ(csv(kSample), "ok");
    const std::string text = read_file(file("2025-03-01")).value();
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("measured_at,"));
    EXPECT_EQ(lines[2], "TEST");
}

// The threads meet before the file or its folders exist. Creating the file and writing its header
// must be one step for them, or two threads could each add a header.
TEST_F(DailyCsv, OneHeaderWhenEightThreadsMeetANewFile) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> results(kThreads);
    const json record = sample_with("station_code", "S1");
    // Each thread writes to its own element of a vector sized beforehand, so the results need no
    // lock.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = csv(record); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    const std::string text = read_file(file("2025-03-01")).value();
    const auto lines = split_lines(text);
    // One header and eight rows. Checking the start of each line also shows that no two rows were
    // run together or split.
    ASSERT_EQ(lines.size(), 1u + kThreads);
    EXPECT_TRUE(lines[0].starts_with("measured_at,"));
    for (int i = 1; i <= kThreads; ++i) EXPECT_TRUE(lines[i].starts_with("2025-03-01T08")) << i;
}

TEST_F(DailyCsv, FailuresAreResultTexts) {
    // The parent must exist first, so that a regular file can be put where the CSV folder belongs.
    fs::create_directories(dir().parent_path());
    std::ofstream(dir()) << "a file where the folder should be";
    EXPECT_TRUE(csv(kSample).starts_with("error: ")) << csv(kSample);
    // An error text stands alone, without the note on skipped columns that this sample gets when
    // writing succeeds.
    EXPECT_EQ(csv(kSample).find("skipped"), std::string::npos);
}

TEST_F(DailyCsv, DefaultFolderBesideTheConfiguration) {
    EXPECT_EQ(csv_dir_for(settings_),
              home() / "Library/Application Support/TrevolanHub/morvanta-csv");
    // A folder setting of only spaces and tabs counts as unset. Any other value is taken
    // untrimmed, as the next check shows.
    settings_.csv_dir = " \t";
    EXPECT_EQ(csv_dir_for(settings_),
              home() / "Library/Application Support/TrevolanHub/morvanta-csv");
    settings_.csv_dir = " /srv/csv ";
    EXPECT_EQ(csv_dir_for(settings_), fs::path(" /srv/csv ")) << "used as stored";
}

TEST(Dispatch, AllOffTouchesNothing) {
    test::TempDir tmp;
    const DimDispatchSection off;
    // Each channel is reported even when it is off, and the CSV folder is not created.
    EXPECT_EQ(dispatch_all(off, kSample, tmp.path() / "csv").dump(),
              R"({"csv":"off","serial":"off","wedge":"off"})");
    EXPECT_FALSE(fs::exists(tmp.path() / "csv"));
}

TEST(Dispatch, OneChannelWhetherOnOrNot) {
    test::TempDir tmp;
    // Each channel is off in these settings, yet dispatch_one still tries the one it is asked for.
    // Only its name and its own configuration matter.
    const DimDispatchSection off;
    // Channel names are case-sensitive, so the upper-case form is unknown and is repeated in the
    // error.
    EXPECT_EQ(dispatch_one(off, "SERIAL", kSample, tmp.path()), "error: unknown channel SERIAL");
    EXPECT_EQ(dispatch_one(off, "", kSample, tmp.path()), "error: unknown channel ");
    EXPECT_EQ(dispatch_one(off, "serial", kSample, tmp.path()),
              "error: serial_path not configured");
    DimDispatchSection blank;
    blank.serial_path = "  ";
    EXPECT_EQ(dispatch_one(blank, "serial", kSample, tmp.path()),
              "error: serial_path not configured");
    DimDispatchSection missing;
    // The trailing space belongs to the path: it is not trimmed, and the error shows it unchanged.
    missing.serial_path = (tmp.path() / "ttyGone ").string();
    EXPECT_EQ(dispatch_one(missing, "serial", kSample, tmp.path()),
              "error: serial_path not found: " + *missing.serial_path);
    // The attempt must not create an ordinary file where the device is expected.
    EXPECT_FALSE(fs::exists(*missing.serial_path));
    // A file or a folder at the path is never written.
    DimDispatchSection file = off;
    file.serial_path = (tmp.path() / "notes.txt").string();
    write_file_atomic(*file.serial_path, "keep\n").value();
    EXPECT_EQ(dispatch_one(file, "serial", kSample, tmp.path()),
              "error: serial_path is not a device: " + *file.serial_path);
    EXPECT_EQ(read_file(*file.serial_path).value(), "keep\n");
    file.serial_path = tmp.path().string();
    EXPECT_EQ(dispatch_one(file, "serial", kSample, tmp.path()),
              "error: serial_path is not a device: " + *file.serial_path);
    DimDispatchSection null_device = off;
    // A character device that exists and accepts any bytes, so the successful path can run without
    // serial hardware.
    null_device.serial_path = "/dev/null";
    EXPECT_EQ(dispatch_one(null_device, "serial", kSample, tmp.path()), "ok");
}

TEST(Dispatch, ResultKeysInChannelOrderWithEachResult) {
    test::TempDir tmp;
    DimDispatchSection s;
    s.csv_enabled = true;
    s.serial_enabled = true;  // no path: an error that does not stop the others
    // The serial error becomes the value of its own key. The CSV row is still written, and the
    // wedge, which was not enabled, reads "off".
    const auto got = dispatch_all(s, kSample, tmp.path());
    // The delimiter x is needed because the text contains )" after "station_code", which would end
    // a plain raw string there.
    EXPECT_EQ(got.dump(), R"x({"csv":"ok (unknown columns skipped: station_code)",)x"
                          R"x("serial":"error: serial_path not configured","wedge":"off"})x");
}

TEST(Dispatch, TestPayload) {
    const json with_code = dispatch_test_payload("t", "S9");
    EXPECT_EQ(with_code["station_code"], "S9");
    EXPECT_EQ(with_code["measured_at"], "t");
    // Without a station code the key is present with null, not missing, so reading it from the
    // const record is valid.
    EXPECT_TRUE(kSample["station_code"].is_null());
}

}  // namespace
}  // namespace plenwarth::dim_dispatch
