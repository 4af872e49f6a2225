// The station's local settings, the retention sweep of the history and the
// calibration log, the storage report and the clearing of the station's
// data, on real files; appends from eight threads while sweeps rewrite the
// file lose nothing.
#include "dimensioning/dim_commands/station_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using nlohmann::json;

// An unreadable file yields a marker text, so a comparison fails with a visible difference.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }
// Creates the parent folders first. The stream is a temporary, closed at the end of its statement,
// so the text is written out before the next call reads it. Binary mode keeps "\r\n" and stray
// bytes exactly as given.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A fixed date keeps the cutoffs independent of the real clock. January to March 2026 have 31 + 28
// + 31 = 90 days, so a 90-day retention ending here starts on 1 January.
constexpr chr::year_month_day kToday{chr::year{2026}, chr::March, chr::day{31}};

class StationSettings : public ::testing::Test {
protected:
    // Must be declared before dir_, whose initialiser calls tmp_.path().
    test::TempDir tmp_;
    // Not created by the fixture, so tests can also start from a data folder that does not exist
    // yet.
    fs::path dir_ = tmp_.path() / "data";
};

TEST_F(StationSettings, ReaderAndEffectiveRetention) {
    struct Case {
        const char* text;  // nullptr: no file
        std::int64_t effective;
    };
    // 90 is the fallback for a missing file, an unusable document and a value that is not a
    // positive whole number. 5.0 is refused for being a float, and 9223372036854775808 for being
    // one above the signed 64-bit range. A repeated key, text after the document or invalid UTF-8
    // in an unrelated key discards the whole file. An array holding just the value is accepted,
    // but one with two elements is not. A key nested inside another value is ignored.
    const Case cases[] = {
        {nullptr, 90},
        {R"({"history_retention_days":0})", 90},
        {R"({"history_retention_days":-5})", 90},
        {R"({"history_retention_days":null})", 90},
        {" \n{\"history_retention_days\":30}\r\n\t", 30},
        {R"({"other":[1,{"history_retention_days":2}],"history_retention_days":30})", 30},
        {R"({"history_retention_days":30.5})", 90},
        {R"({"history_retention_days":5.0})", 90},
        {R"({"history_retention_days":"30"})", 90},
        {R"({"history_retention_days":9223372036854775808})", 90},
        {R"({"history_retention_days":9223372036854775807})", 9223372036854775807},
        {R"({"history_retention_days":30,"history_retention_days":30})", 90},
        {R"({"history_retention_days":30}{})", 90},
        {"[30]", 30},
        {"[]", 90},
        {"[30,31]", 90},
        {"30", 90},
        {"{\"history_retention_days\":30,\"x\":\"\xff\"}", 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        // Clears the previous case's file, without which the case with no file would read old
        // settings.
        fs::remove_all(dir_);
        if (c.text) write(dir_ / kStationSettingsFile, c.text);
        EXPECT_EQ(effective_retention_days(load_station_settings(dir_)), c.effective);
    }
}

TEST_F(StationSettings, SaveWritesTheIndentedRecord) {
    // The data folder does not exist yet, so saving has to create it.
    ASSERT_TRUE(save_station_settings(dir_, {180}));
    EXPECT_EQ(slurp(dir_ / kStationSettingsFile), "{\n  \"history_retention_days\": 180\n}");
    EXPECT_EQ(load_station_settings(dir_), StationLocalSettings{180});
    // An unset retention is written as an explicit null, which the reader treats like a missing
    // value.
    ASSERT_TRUE(save_station_settings(dir_, {}));
    EXPECT_EQ(slurp(dir_ / kStationSettingsFile), "{\n  \"history_retention_days\": null\n}");
    // No temporary file may remain once the save has finished.
    EXPECT_FALSE(fs::exists(dir_ / "dimensioning-station-settings.json.tmp"));

    // A regular file stands where a parent folder is needed, so creating "sub" below it must fail,
    // and the error has to come back as a result.
    write(tmp_.path() / "file", "x");
    auto refused = save_station_settings(tmp_.path() / "file" / "sub", {30});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("创建配置目录失败: ")) << refused.error();
}

TEST_F(StationSettings, CutoffDates) {
    struct Case {
        std::int64_t days;
        chr::year_month_day today;
        std::optional<std::string> cutoff;
    };
    // Today counts as one of the kept days, so the cutoff is today minus (days - 1): 90 days back
    // from 31 March is 89 steps, to 1 January. Zero and negative values act like 1. 31 March 2026
    // is day 739706 counted from 0001-01-01, so that many days reach exactly the first date. One
    // more has no cutoff, and neither has INT64_MAX, which must not overflow on the way.
    const Case cases[] = {
        {90, kToday, "2026-01-01"},
        {1, kToday, "2026-03-31"},
        {0, kToday, "2026-03-31"},
        {-7, kToday, "2026-03-31"},
        {2, chr::year{2024} / chr::March / 1, "2024-02-29"},
        {739'706, kToday, "0001-01-01"},
        {739'707, kToday, std::nullopt},
        {INT64_MAX, kToday, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(retention_cutoff(c.days, c.today), c.cutoff);
    }
}

TEST_F(StationSettings, SweepDropsOldLinesByTheirDateKey) {
    const fs::path history = history_path(dir_);
    const fs::path log = calibration_log_path(dir_);
    // A string in `local_date` decides, even an empty one, which sorts before any date. When it is
    // missing or not a string, `at` is used instead, so the line with 7 is kept for its February
    // timestamp. Lines that cannot be parsed or carry no date stay, because their age is unknown.
    write(history,
          std::string(R"({"local_date":"2025-12-31","n":1})") + "\r\n" +  // old
              R"({"local_date":"2026-01-01","n":2})" + "\n\n" +           // kept
              R"({"at":"2025-12-31T23:30:00+00:00","n":3})" + "\n" +      // old by `at`
              R"({"local_date":"","n":4})" + "\n" +                       // empty: old
              R"({"local_date":7,"at":"2026-02-01T00:00:00+00:00","n":5})" + "\n" + R"({"n":6})" +
              "\n" +                                                // no key: stays
              "not json\n" +                                        // stays
              "{\"local_date\":\"2025-01-01\",\"s\":\"\xff\"}\n" +  // not UTF-8: stays
              R"({"local_date":"2025-01-01","n":7})");              // old, no LF
    // This line falls on the current day, so the log has nothing to drop and must keep its CRLF
    // ending byte for byte.
    write(log, std::string(R"({"at":"2026-03-31T00:00:00+00:00"})") + "\r\n");

    auto swept = run_retention_sweep(dir_, 90, kToday);
    ASSERT_TRUE(swept) << swept.error();
    // The order is history kept, history removed, log kept, log removed. The blank line in the
    // history counts as neither kept nor removed, and it is gone from the rewritten file.
    EXPECT_EQ(*swept, (RetentionSweepOutcome{5, 4, 1, 0}));
    EXPECT_EQ(slurp(history), std::string(R"({"local_date":"2026-01-01","n":2})") + "\n" +
                                  R"({"local_date":7,"at":"2026-02-01T00:00:00+00:00","n":5})" +
                                  "\n" + R"({"n":6})" + "\n" + "not json\n" +
                                  "{\"local_date\":\"2025-01-01\",\"s\":\"\xff\"}\n");
    EXPECT_EQ(slurp(log), std::string(R"({"at":"2026-03-31T00:00:00+00:00"})") + "\r\n")
        << "nothing old: not rewritten";
    EXPECT_FALSE(fs::exists(dir_ / "dimensioning-history.jsonl.tmp"));

    // A cutoff before the calendar keeps everything.
    write(history, R"({"local_date":"0001-01-01"})"
                   "\n");
    // INT64_MAX days give no cutoff, so even the first calendar date survives. The 1 in third
    // place is the log line left from the first sweep.
    swept = run_retention_sweep(dir_, INT64_MAX, kToday);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, (RetentionSweepOutcome{1, 0, 1, 0}));

    // No files: four zeros, nothing created.
    fs::remove_all(dir_);
    // is_empty needs an existing folder, so it is recreated without files before the sweep.
    fs::create_directories(dir_);
    swept = run_retention_sweep(dir_, 90, kToday);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, RetentionSweepOutcome{});
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StationSettings, BestEffortSweepLogsAndNeverFails) {
    write(history_path(dir_), R"({"local_date":"2026-03-01"})"
                              "\n"
                              R"({"local_date":"2026-03-31"})"
                              "\n");
    write(calibration_log_path(dir_), R"({"at":"2026-03-01T00:00:00+00:00"})"
                                      "\n");
    // With 30 days the cutoff is 31 March minus 29 days, 2 March. The lines of 1 March fall just
    // before it, one in each file.
    ASSERT_TRUE(save_station_settings(dir_, {30}));
    test::LogCapture log;
    station_retention_sweep_best_effort_in(dir_, kToday);
    EXPECT_EQ(log.count("info Station 保留期 sweep：记录删 1 条、标定日志删 1 条（保留期 30 天）"),
              1u);
    station_retention_sweep_best_effort_in(dir_, kToday);
    EXPECT_EQ(log.count("Station 保留期 sweep"), 1u) << "nothing removed: no line";

    // A folder in place of the history file makes reading it fail. The sweep must turn that into a
    // warning and return normally.
    fs::remove(history_path(dir_));
    fs::create_directories(history_path(dir_));
    station_retention_sweep_best_effort_in(dir_, kToday);
    EXPECT_EQ(log.count("warning Station 保留期 sweep 失败（不阻断页面）: 读取日志失败: "), 1u);
}

TEST_F(StationSettings, AppendsFromEightThreadsSurviveSweeps) {
    // Old lines are swept while eight writers append; every appended line
    // must be in the file afterwards, each whole on a line of its own.
    const fs::path history = history_path(dir_);
    // Ids are t * 1000 + i. With i below 150 the threads' ranges do not overlap, so each appended
    // line has an id of its own.
    constexpr int kThreads = 8, kPerThread = 150;
    std::string old;
    for (int i = 0; i < 200; ++i)
        old += R"({"local_date":"2020-01-01"})"
               "\n";
    write(history, old);

    // Counts the writers still appending. The main thread goes on sweeping until it reaches zero,
    // so that rewrites overlap with appends.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_TRUE(append_jsonl(history,
                                         json{{"local_date", "2026-03-31"}, {"id", t * 1000 + i}}));
            running.fetch_sub(1);
        });
    int sweeps = 0;
    // The cap on sweeps ends the loop even if the writers take very long.
    while (running.load() > 0 && sweeps < 10'000) {
        // A sweep that finds nothing old leaves the file alone. Adding an old line before each one
        // forces a rewrite, and with it the race against the appends that this test is about.
        append_jsonl(history, json{{"local_date", "2020-01-01"}}).value();
        ASSERT_TRUE(sweep_jsonl_by_retention(history, "2026-01-01"));
        ++sweeps;
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(sweep_jsonl_by_retention(history, "2026-01-01"));

    std::set<int> ids;
    const std::string text = slurp(history);
    for (auto l : split_lines(text)) {
        // Skips empty pieces of the split text, which would not parse as JSON.
        if (l.empty()) continue;
        const json j = json::parse(l);  // throws on two lines run together
        EXPECT_EQ(j["local_date"], "2026-03-31");
        ids.insert(j["id"].get<int>());
    }
    // 8 * 150 = 1200 distinct ids must be present. A single line lost to a rewrite makes the set
    // smaller.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Without at least one sweep while writers were counted as running, the test would have shown
    // nothing about concurrency.
    EXPECT_GT(sweeps, 0);
}

TEST_F(StationSettings, StorageReportSizesFilesAndFolders) {
    // The report has a fixed list of eleven files followed by two folders, whose names end in a
    // slash. Entries that do not exist are listed with size 0, here even though the data folder
    // itself is absent.
    const auto fresh = station_storage_usage(dir_);
    ASSERT_EQ(fresh.size(), 13u);
    for (const auto& [name, size] : fresh) EXPECT_EQ(size, 0u) << name;
    EXPECT_EQ(fresh[0].first, "dimensioning-history.jsonl");
    EXPECT_EQ(fresh[10].first, "dimensioning-station-settings.json");
    EXPECT_EQ(fresh[11].first, "dimensioning-captures/");
    EXPECT_EQ(fresh[12].first, "morvanta-csv/");

    write(dir_ / "dimensioning-queue.jsonl", "12345");
    // The two capture files hold 100 + 10 = 110 bytes, one of them a level down, so the folder's
    // size has to be summed recursively.
    write(dir_ / "dimensioning-captures" / "a" / "b.npy", std::string(100, 'x'));
    write(dir_ / "dimensioning-captures" / "c.npy", std::string(10, 'x'));
    write(tmp_.path() / "big", std::string(5000, 'x'));
    // A link to a file counts its own size; links to folders (a cycle and the
    // data folder itself) are not followed.
    fs::create_symlink(tmp_.path() / "big", dir_ / "dimensioning-captures" / "link");
    fs::create_directory_symlink(dir_ / "dimensioning-captures",
                                 dir_ / "dimensioning-captures" / "a" / "loop");
    fs::create_directory_symlink(tmp_.path(), dir_ / "morvanta-csv");
    fs::create_symlink(tmp_.path() / "big", dir_ / "dimensioning-stats.json");

    // On POSIX systems a symbolic link's own size is the length of the target path it stores, so
    // the expected sizes come from the path strings.
    const std::uint64_t link_size = (tmp_.path() / "big").string().size();
    const std::uint64_t loop_size = (dir_ / "dimensioning-captures").string().size();
    const auto report = station_storage_usage(dir_);
    EXPECT_EQ(report[2].second, 5u);
    EXPECT_EQ(report[8].second, 5000u) << "a station file is sized through its link";
    // Neither the 5000 bytes behind "link" nor the captures reached again through "loop" may be
    // added, only the two links themselves.
    EXPECT_EQ(report[11].second, 110u + link_size + loop_size);
    EXPECT_EQ(dir_size(dir_ / "morvanta-csv"), 0u) << "the folder itself is a link";
}

TEST_F(StationSettings, ClearingUnbindsOrResets) {
    HubConfig base;
    base.dimensioning.enabled = true;
    base.dimensioning.api_base = "https://x";
    base.dimensioning.device_token = "tok";
    base.dimensioning.device_id = "cam-a";
    base.hub.display_name = "Desk 1";
    write(history_path(dir_), "{}\n");
    write(dir_ / "dimensioning-captures" / "x.npy", "x");

    HubConfig unbind = base;
    // Without a reset, the connection is dropped but the device id and the files stay. The display
    // name is cleared because it equals the name passed in.
    auto out = clear_station_domain(unbind, dir_, std::string("Desk 1"), false);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->removed_files.empty());
    EXPECT_FALSE(unbind.dimensioning.enabled);
    EXPECT_FALSE(unbind.dimensioning.api_base || unbind.dimensioning.device_token);
    EXPECT_EQ(unbind.dimensioning.device_id, "cam-a");
    EXPECT_FALSE(unbind.hub.display_name);
    EXPECT_TRUE(fs::exists(history_path(dir_)));

    // Two names that must survive. A blank name is left alone even when the same blank text is
    // passed, and "Desk 1 " differs from "Desk 1" by its trailing space, since the comparison is
    // exact.
    for (const char* name : {"  ", "Desk 1 "}) {
        HubConfig kept = base;
        kept.hub.display_name = name;
        ASSERT_TRUE(
            clear_station_domain(kept, dir_, std::string(name) == "  " ? "  " : "Desk 1", false));
        EXPECT_EQ(kept.hub.display_name, name);
    }

    HubConfig reset = base;
    // With the reset flag the device id returns to its default and the data is deleted. No name is
    // passed, so the display name is kept.
    out = clear_station_domain(reset, dir_, std::nullopt, true);
    ASSERT_TRUE(out);
    // Of the report's thirteen entries, only the two that existed are listed as removed.
    EXPECT_EQ(out->removed_files,
              (std::vector<std::string>{"dimensioning-history.jsonl", "dimensioning-captures/"}));
    EXPECT_EQ(reset.dimensioning.device_id, DimensioningSection{}.device_id);
    EXPECT_EQ(reset.hub.display_name, "Desk 1");
    EXPECT_FALSE(fs::exists(history_path(dir_)));
    EXPECT_FALSE(fs::exists(dir_ / "dimensioning-captures"));
}

}  // namespace
}  // namespace plenwarth::dim_commands
