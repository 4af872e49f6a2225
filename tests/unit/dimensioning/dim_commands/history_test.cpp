// The station's measurement history and calibration log: the lines built
// from measuring and calibration results (golden text), the queued record
// looked up in the offline queue, and the appender (one whole line per
// write, a torn last line never joined to the next, failures only logged).
#include "dimensioning/dim_commands/history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/measurement_record.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dim_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The marker text makes a missing log differ visibly from an empty one in a failed comparison.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Drops empty pieces, such as one after the final line feed, so the size is the number of written
// records. The pieces are copied into strings of their own.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (auto l : split_lines(text))
        if (!l.empty()) out.emplace_back(l);
    return out;
}

// At UTC+8 this is 07:30 on 1 April, so the UTC date and the local date differ and a mix-up of the
// two shows. The half second checks that times are written with three decimals.
const UtcTime kNow = *parse_rfc3339("2026-03-31T23:30:00.5Z");

// Setup for the line builders and the appender. tmp_, dir_ and queue_ are initialised in that
// order, each from the one before, so they must not be reordered. No directory is created here,
// which lets the tests see the appender create it.
class StationHistory : public ::testing::Test {
protected:
    test::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "data";
    fs::path queue_ = dir_ / "dimensioning-queue.jsonl";
    test::ScopedZone zone_{"Asia/Shanghai"};
};

TEST_F(StationHistory, LinesFollowTheMeasuringResult) {
    struct Case {
        const char* name;
        const char* result;
        const char* expected;
    };
    // The result's own confidence 0.87 wins over the record's 0.5, and the record's weight 99 is
    // not used because the weight comes from the request. The state is rejected unless `measured`
    // is the boolean true; after that queued is tested before cloud_rejected, and measured is what
    // remains. A reject_reason is written only for a rejection. Members that are absent, or a
    // result that is not an object, still give the full set of keys with null, so the lines keep
    // one shape.
    const Case
        cases
            [] =
                {
                    {"accepted with a record",
                     R"({"measured":true,"client_ref":"r1","calibration_state":"calibrated","confidence":0.87,
             "dispatch":{"csv":"ok"},"simulated":true,
             "record":{"length_mm":400,"width_mm":300,"height_mm":200,"true_volume_cm3":24000,
                       "dim_volume_cm3":24000,"confidence":0.5,"weight_g":99}})",
                     R"({"at":"T","calibration_state":"calibrated","client_ref":"r1","confidence":0.87,"dim_volume_cm3":24000,"dispatch":{"csv":"ok"},"height_mm":200,"length_mm":400,"local_date":"D","reject_reason":null,"simulated":true,"state":"measured","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":24000,"weight_g":null,"width_mm":300})"},
                    {"sidecar rejection keeps its reason and the record's sizes",
                     R"({"measured":false,"reject_reason":"too_few_points","record":{"length_mm":1}})",
                     R"({"at":"T","calibration_state":null,"client_ref":null,"confidence":null,"dim_volume_cm3":null,"dispatch":null,"height_mm":null,"length_mm":1,"local_date":"D","reject_reason":"too_few_points","simulated":false,"state":"rejected","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":null,"weight_g":null,"width_mm":null})"},
                    {"measured with a reason writes none; queued wins over cloud_rejected",
                     R"({"measured":true,"queued":true,"cloud_rejected":true,"reject_reason":"x",
             "record":{"width_mm":2}})",
                     R"({"at":"T","calibration_state":null,"client_ref":null,"confidence":null,"dim_volume_cm3":null,"dispatch":null,"height_mm":null,"length_mm":null,"local_date":"D","reject_reason":null,"simulated":false,"state":"queued","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":null,"weight_g":null,"width_mm":2})"},
                    {"cloud rejection; a text `simulated` is false",
                     R"({"measured":true,"cloud_rejected":true,"simulated":"yes"})",
                     R"({"at":"T","calibration_state":null,"client_ref":null,"confidence":null,"dim_volume_cm3":null,"dispatch":null,"height_mm":null,"length_mm":null,"local_date":"D","reject_reason":null,"simulated":false,"state":"cloud_rejected","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":null,"weight_g":null,"width_mm":null})"},
                    {"`measured` of another type is a rejection", R"({"measured":"true","reject_reason":null})", R"({"at":"T","calibration_state":null,"client_ref":null,"confidence":null,"dim_volume_cm3":null,"dispatch":null,"height_mm":null,"length_mm":null,"local_date":"D","reject_reason":null,"simulated":false,"state":"rejected","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":null,"weight_g":null,"width_mm":null})"},
                    {"not an object", "[1,2]",
                     R"({"at":"T","calibration_state":null,"client_ref":null,"confidence":null,"dim_volume_cm3":null,"dispatch":null,"height_mm":null,"length_mm":null,"local_date":"D","reject_reason":null,"simulated":false,"state":"rejected","subject_code":"C-1","subject_ref":null,"subject_type":"carton","true_volume_cm3":null,"weight_g":null,"width_mm":null})"},
                };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "T" and "D" are put into the line unchanged as `at` and `local_date`, which keeps the
        // golden text free of clock and zone.
        const json line = history_entry_from_result(ojson::parse(c.result), "carton", std::nullopt,
                                                    "C-1", std::nullopt, nullptr, "T", "D");
        // The result is parsed with its key order kept, but the line is a plain json object, so
        // its keys come out sorted and the text is stable.
        EXPECT_EQ(line.dump(), c.expected);
    }
}

TEST_F(StationHistory, QueuedMeasurementsTakeTheQueuedRecord) {
    // The weight is spliced in as raw JSON, so a case can use an integer, a fraction or a number
    // too large for a signed 64-bit integer.
    const auto record = [](const char* weight) {
        return ojson::parse(std::string(R"({"length_mm":410,"width_mm":310,"height_mm":210,)") +
                            R"("true_volume_cm3":26700,"dim_volume_cm3":26700,"confidence":0.9,)" +
                            R"("weight_g":)" + weight + "}");
    };
    fs::create_directories(dir_);
    // An unrelated entry comes first, so taking the first queue entry instead of searching by
    // client_ref would give weight 1 and fail.
    ASSERT_TRUE(dimensioning::queue_append(
        queue_, {"other", record("1"), "2026-03-31T00:00:00+00:00", 0, std::nullopt}));
    ASSERT_TRUE(dimensioning::queue_append(
        queue_, {"q1", record("1250"), "2026-03-31T00:00:00+00:00", 0, std::nullopt}));
    ASSERT_TRUE(dimensioning::queue_append(
        queue_, {"q2", record("1250.5"), "2026-03-31T00:00:00+00:00", 0, std::nullopt}));
    // This is one more than the largest signed 64-bit value, so the weight cannot be represented
    // and must become null rather than wrap to a negative number.
    ASSERT_TRUE(dimensioning::queue_append(queue_, {"q3", record("9223372036854775808"),
                                                    "2026-03-31T00:00:00+00:00", 0, std::nullopt}));
    // Taken after the last append, so the comparison at the end shows whether logging changed the
    // queue.
    const std::string before = slurp(queue_);

    struct Case {
        const char* result;
        std::optional<std::int64_t> request_weight;
        const char* dims;  // length, width, height, true volume, confidence, weight
    };
    // The queued record fills what the result and the request leave open. For q1 it supplies 1250,
    // but a request weight of 7 and a result confidence of 0.4 take precedence. A fractional
    // weight such as 1250.5 becomes null while the sizes are still used. A reference that is not
    // in the queue leaves the values null, and the line is written all the same.
    const Case cases[] = {
        {R"({"measured":true,"queued":true,"client_ref":"q1"})", std::nullopt,
         "410 310 210 26700 0.9 1250"},
        {R"({"measured":true,"queued":true,"client_ref":"q2"})", std::nullopt,
         "410 310 210 26700 0.9 null"},
        {R"({"measured":true,"queued":true,"client_ref":"q3"})", std::nullopt,
         "410 310 210 26700 0.9 null"},
        {R"({"measured":true,"queued":true,"client_ref":"q1","confidence":0.4})", 7,
         "410 310 210 26700 0.4 7"},
        {R"({"measured":true,"queued":true,"client_ref":"missing"})", std::nullopt,
         "null null null null null null"},
        // Not queued: the queue is not read, and the record's weight is not the request's.
        {R"({"measured":true,"client_ref":"q1","record":{"weight_g":5}})", std::nullopt,
         "null null null null null null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        dimensioning::SubjectMeta subject{"item", "REF", std::nullopt, c.request_weight};
        log_station_history_in(dir_, queue_, ojson::parse(c.result), subject, kNow);
        const auto lines = lines_of(slurp(history_path(dir_)));
        // One more line per case: a queue lookup that finds nothing must neither suppress the
        // history line nor add a second one.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(++n));
        const json line = json::parse(lines.back());
        std::string got;
        // Joins the JSON text of the six values, so null, integers and decimals stay distinct in a
        // single comparison.
        for (const char* k :
             {"length_mm", "width_mm", "height_mm", "true_volume_cm3", "confidence", "weight_g"})
            got += (got.empty() ? "" : " ") + line[k].dump();
        EXPECT_EQ(got, c.dims);
        EXPECT_TRUE(line["dim_volume_cm3"].is_null()) << "never taken from the queue";
        EXPECT_EQ(line["at"], "2026-03-31T23:30:00.500+00:00");
        EXPECT_EQ(line["local_date"], "2026-04-01") << "the local calendar's date";
    }
    EXPECT_EQ(slurp(queue_), before) << "the queue is only read";
}

TEST_F(StationHistory, AppendWritesWholeLinesAndMendsATornEnd) {
    // Neither the data directory nor "nested" exists yet; the first append has to create both.
    const fs::path file = dir_ / "nested" / "log.jsonl";
    ASSERT_TRUE(append_jsonl(file, json{{"b", 1}, {"a", "x"}}));
    ASSERT_TRUE(append_jsonl(file, json::array({1, 2})));
    EXPECT_EQ(slurp(file), "{\"a\":\"x\",\"b\":1}\n[1,2]\n");

    // A line cut short by a crash: the next line starts on a line of its own.
    { std::ofstream(file, std::ios::app) << R"({"a":"tor)"; }
    // The file now ends without a line feed, so the appender has to write one before its own line.
    // Otherwise the new record would be glued to the torn text and both would be unreadable; this
    // way only the torn line is lost.
    ASSERT_TRUE(append_jsonl(file, json{{"c", 3}}));
    EXPECT_EQ(slurp(file), "{\"a\":\"x\",\"b\":1}\n[1,2]\n{\"a\":\"tor\n{\"c\":3}\n");

    // Text that is not UTF-8 is refused before the file is touched.
    auto bad = append_jsonl(file, json{{"s", "\xff"}});
    // The byte 0xFF cannot occur in UTF-8, so serialising fails. The caller gets that as an error
    // value, not as an exception.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("日志序列化失败: ")) << bad.error();
    EXPECT_EQ(slurp(file), "{\"a\":\"x\",\"b\":1}\n[1,2]\n{\"a\":\"tor\n{\"c\":3}\n");
}

TEST_F(StationHistory, FailuresAreLoggedAndSwallowed) {
    // Directories placed at the two log paths make opening them as files fail, with no need for
    // changed permissions.
    fs::create_directories(history_path(dir_));
    fs::create_directories(calibration_log_path(dir_));
    // The capture must exist before the two calls, or their messages would be missed.
    test::LogCapture log;
    // Neither logging call returns a result to check: a failed write must not reach the
    // measurement, so the log is the only place it shows.
    log_station_history_in(dir_, queue_, ojson::parse(R"({"measured":true})"),
                           {"item", std::nullopt, std::nullopt, std::nullopt}, kNow);
    log_station_calibration_in(dir_, json::object());
    EXPECT_EQ(log.count("error 本地测量日志写入失败（测量本体不受影响）: 打开日志文件失败: "), 1u);
    EXPECT_EQ(log.count("error 本地标定日志写入失败（标定本体不受影响）: 打开日志文件失败: "), 1u);
}

TEST_F(StationHistory, CalibrationLinesCopyTheResult) {
    struct Case {
        const char* name;
        const char* result;
        std::array<double, 3> known;
        bool simulated, persisted;
        const char* expected;
    };
    // The known sizes are doubles, so 400 is written as 400.0. Members are picked by name: "other"
    // is left out, and what the result lacks is null. That includes `calibrated` for the result 7,
    // which is null rather than false. `simulated` and `scale_persisted` come from the arguments,
    // not from the result.
    const Case cases[] = {
        {"accepted with a trial",
         R"({"calibrated":true,"check_only":false,"scale":1.0125,"max_err_before_mm":4.5,
             "max_err_after_mm":0.75,"err_after_by_side_mm":[0.75,0.5,0.25],"other":1})",
         {400, 300, 200.5},
         false,
         true,
         R"({"at":"2026-03-31T23:30:00.500+00:00","calibrated":true,"check_only":false,"err_after_by_side_mm":[0.75,0.5,0.25],"known_mm":[400.0,300.0,200.5],"max_err_after_mm":0.75,"max_err_before_mm":4.5,"reject_reason":null,"route":"a","scale":1.0125,"scale_persisted":true,"simulated":false})"},
        {"rejection",
         R"({"calibrated":false,"reject_reason":"board_not_found"})",
         {200, 300, 400},
         false,
         false,
         R"({"at":"2026-03-31T23:30:00.500+00:00","calibrated":false,"check_only":null,"err_after_by_side_mm":null,"known_mm":[200.0,300.0,400.0],"max_err_after_mm":null,"max_err_before_mm":null,"reject_reason":"board_not_found","route":"a","scale":null,"scale_persisted":false,"simulated":false})"},
        {"simulated, not an object",
         "7",
         {1, 2, 3},
         true,
         false,
         R"({"at":"2026-03-31T23:30:00.500+00:00","calibrated":null,"check_only":null,"err_after_by_side_mm":null,"known_mm":[1.0,2.0,3.0],"max_err_after_mm":null,"max_err_before_mm":null,"reject_reason":null,"route":"a","scale":null,"scale_persisted":false,"simulated":true})"},
    };
    std::string expected_file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json line = calibration_log_entry(json::parse(c.result), "a", c.known, c.simulated,
                                                c.persisted, kNow);
        EXPECT_EQ(line.dump(), c.expected);
        // Guards the shape of the log line: this key must not appear, even for an accepted trial.
        EXPECT_FALSE(line.contains("trial_passed"));
        // The entry is also written through the real logger, so the file check below covers the
        // order of the lines as well as their text.
        log_station_calibration_in(dir_, line);
        expected_file += std::string(c.expected) + "\n";
    }
    EXPECT_EQ(slurp(calibration_log_path(dir_)), expected_file) << "created with the first line";
}

}  // namespace
}  // namespace plenwarth::dim_commands
