/*
 * Checks the TOML form of the [dimensioning] table and its nested tables: what the reader accepts,
 * how it words a refusal, which defaults fill the gaps and what text is written back. DimDoc ties
 * DimensioningSection to its key. read turns a whole document into a section and
 * test::write_section turns a section into text; the round-trip tests chain the two. kDefaultText
 * and full_section stand for the two ends, a section with nothing set and a widely filled one.
 * Reading judges kinds and array lengths, not meaning, so odd values are left to the code that
 * uses the section.
 */
#include "config/dimensioning_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using test::error_message;
using ::testing::HasSubstr;
using DimDoc = test::Doc<DimensioningSection, "dimensioning">;

// Takes a complete document, so a case for a nested table needs the full header, such as
// [dimensioning.calibration]. The unnamed namespace gives this helper internal linkage, so it does
// not clash with the read in the dezizidado section tests if both are linked into one program.
Result<DimensioningSection> read(std::string_view toml) { return test::read_section<DimDoc>(toml); }

// Unset optional members such as station_code and height_limit_mm have no line, while
// dual_alignment is written as a bare header even with nothing in it. The two scale = 0.0 lines
// carry weight: a calibration table that is present without a scale reads as 1.0, so dropping them
// would turn 0.0 into 1.0 on the next read.
const std::string kDefaultText =
    "[dimensioning]\n"
    "enabled = false\n"
    "method = \"static_top\"\n"
    "python = \"python3\"\n"
    "confidence_threshold = 0.55\n"
    "valid_days = 90\n"
    "due_warn_days = 7\n"
    "drift_tolerance_mm = 10.0\n"
    "pallet_length_mm = 1200\n"
    "pallet_width_mm = 1000\n"
    "pallet_base_mm = 144\n"
    "overhang_threshold_mm = 25\n"
    "camera_mode = \"single\"\n"
    "primary_camera = \"a\"\n"
    "dual_residual_tolerance_mm = 10.0\n"
    "\n"
    "[dimensioning.calibration]\n"
    "scale = 0.0\n"
    "\n"
    "[dimensioning.calibration_b]\n"
    "scale = 0.0\n"
    "\n"
    "[dimensioning.dual_alignment]\n"
    "\n"
    "[dimensioning.hiprec]\n"
    "adapter = \"\"\n"
    "\n"
    "[dimensioning.hiprec.acceptance]\n"
    "status = \"pending\"\n"
    "\n"
    "[dimensioning.dispatch]\n"
    "csv_enabled = false\n"
    "csv_columns = [\n"
    "    \"measured_at\",\n"
    "    \"subject_ref\",\n"
    "    \"subject_code\",\n"
    "    \"length_mm\",\n"
    "    \"width_mm\",\n"
    "    \"height_mm\",\n"
    "    \"dim_volume_cm3\",\n"
    "    \"weight_g\",\n"
    "    \"station_code\",\n"
    "]\n"
    "serial_enabled = false\n"
    "serial_template = \"{L}x{W}x{H}mm {WEIGHT_KG}kg\"\n"
    "wedge_enabled = false\n"
    "wedge_template = \"{L}\\t{W}\\t{H}\\t{WEIGHT_KG}\"\n"
    "wedge_enter = true\n";

TEST(DimensioningSection, AbsentOrEmptyTableReadsAsDefaultAndWritesEveryTable) {
    // None of these texts mentions a nested table, so both calibration scales stay at 0.0, as in a
    // section built in code. An empty calibration table would not compare equal, because its scale
    // would read as 1.0.
    for (const char* text : {"", "[dimensioning]\n", "dimensioning = {}\n"}) {
        auto d = read(text);
        ASSERT_TRUE(d) << text << d.error();
        EXPECT_EQ(*d, DimensioningSection{}) << text;
    }
    EXPECT_EQ(test::write_section<DimDoc>(DimensioningSection{}), kDefaultText);
}

// As in the dezizidado tests, the name ends up in the generated test name and must be a unique run
// of letters, digits or underscores. The message leaves out the position and the quoted line,
// which ErrorNamesThePositionAndQuotesTheLine checks separately.
struct BadCase {
    const char* name;
    const char* toml;
    const char* message;
};

class DimensioningRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(DimensioningRefused, FailsWithTheReaderMessage) {
    auto d = read(GetParam().toml);
    ASSERT_FALSE(d);
    EXPECT_EQ(error_message(d.error()), GetParam().message) << d.error();
}

// Numbers convert one way: 90.0 is refused for an integer, while a float member accepts the
// integer 1. A fixed-size array fails when it is too short. Structs here must be tables, and even
// an empty array is refused, unlike a camera entry in the dezizidado section, which may be
// positional. A bare TOML datetime is a kind of its own and not text, so timestamps have to be
// quoted.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, DimensioningRefused,
    ::testing::Values(
        BadCase{"FloatForInteger", "[dimensioning]\nvalid_days = 90.0\n",
                "invalid type: floating point `90.0`, expected i64"},
        BadCase{"FloatForOptionalInteger", "[dimensioning]\nheight_limit_mm = 1.5\n",
                "invalid type: floating point `1.5`, expected i64"},
        BadCase{"TextForFlag", "[dimensioning]\nenabled = \"true\"\n",
                "invalid type: string \"true\", expected a boolean"},
        BadCase{"TextForFloat", "[dimensioning]\nconfidence_threshold = \"0.5\"\n",
                "invalid type: string \"0.5\", expected f64"},
        BadCase{"NumberForText", "[dimensioning]\npython = 3\n",
                "invalid type: integer `3`, expected a string"},
        BadCase{"BareDateTimeForTimestamp",
                "[dimensioning.calibration]\ncalibrated_at = 2026-01-02T03:04:05Z\n",
                "invalid type: datetime `2026-01-02T03:04:05Z`, expected a string"},
        BadCase{"ArrayTooShort", "[dimensioning]\nroi_half_m = [0.3]\n",
                "invalid length 1, expected an array of length 2"},
        BadCase{"EmptyArray", "[dimensioning]\ncapture_mount = []\n",
                "invalid length 0, expected an array of length 9"},
        BadCase{"TextForArray", "[dimensioning]\nroi_half_m = \"0.3,0.4\"\n",
                "invalid type: string \"0.3,0.4\", expected an array of length 2"},
        BadCase{"TextInsideArray",
                "[dimensioning.dual_alignment]\ntranslation_ba = [0.1, \"x\", 0.3]\n",
                "invalid type: string \"x\", expected f64"},
        BadCase{"SectionAsArray", "dimensioning = [true]\n",
                "invalid type: sequence, expected struct DimensioningSection"},
        BadCase{"SectionAsEmptyArray", "dimensioning = []\n",
                "invalid type: sequence, expected struct DimensioningSection"},
        BadCase{"SectionAsArrayOfTables", "[[dimensioning]]\nenabled = true\n",
                "invalid type: sequence, expected struct DimensioningSection"},
        BadCase{"SectionAsDateTime", "dimensioning = 2026-01-02T03:04:05Z\n",
                // The section holds the device token: a lone value in its place is not quoted.
                "invalid type: a datetime, expected struct DimensioningSection"},
        BadCase{"SectionAsText", "dimensioning = \"on\"\n",
                "invalid type: a string, expected struct DimensioningSection"},
        BadCase{"CalibrationAsText", "[dimensioning]\ncalibration = \"x\"\n",
                "invalid type: string \"x\", expected struct CalibrationSection"},
        BadCase{"CalibrationAsArray",
                "[dimensioning]\ncalibration_b = [\"2026-01-01T00:00:00Z\", 1.0]\n",
                "invalid type: sequence, expected struct CalibrationSection"},
        BadCase{"AlignmentAsNumber", "[dimensioning]\ndual_alignment = 5\n",
                "invalid type: integer `5`, expected struct DualAlignmentSection"},
        BadCase{"HiprecAsFlag", "[dimensioning]\nhiprec = true\n",
                "invalid type: boolean `true`, expected struct HiprecSection"},
        BadCase{"AcceptanceAsText", "[dimensioning.hiprec]\nacceptance = \"passed\"\n",
                "invalid type: string \"passed\", expected struct HiprecAcceptanceSection"},
        BadCase{"DispatchAsArray", "[dimensioning]\ndispatch = []\n",
                "invalid type: sequence, expected struct DimDispatchSection"},
        BadCase{"CsvColumnsAsText", "[dimensioning.dispatch]\ncsv_columns = \"measured_at\"\n",
                "invalid type: string \"measured_at\", expected a sequence"},
        BadCase{"CsvColumnNumber", "[dimensioning.dispatch]\ncsv_columns = [\"weight_g\", 1]\n",
                "invalid type: integer `1`, expected a string"},
        BadCase{"DispatchFlagAsNumber", "[dimensioning.dispatch]\nwedge_enter = 1\n",
                "invalid type: integer `1`, expected a boolean"},
        BadCase{"SerialPathAsNumber", "[dimensioning.dispatch]\nserial_path = 5\n",
                "invalid type: integer `5`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DimensioningSection, ErrorNamesThePositionAndQuotesTheLine) {
    auto d =
        read("[dimensioning]\nenabled = true\n\n[dimensioning.calibration]\nscale = \"big\"\n");
    ASSERT_FALSE(d);
    // Lines count from 1 and the blank third line counts too, which puts the scale line fifth. The
    // faulty value sits in a nested table, so this also shows that the position refers to the
    // whole document and not to the table.
    EXPECT_THAT(d.error(), HasSubstr("line 5"));
    EXPECT_THAT(d.error(), HasSubstr("scale = \"big\""));
}

TEST(DimensioningSection, DuplicateKeyFailsTheFile) {
    // Repeating a key makes the TOML document itself invalid, so there is no rule of first or last
    // value winning.
    EXPECT_FALSE(read("[dimensioning]\nvalid_days = 1\nvalid_days = 2\n"));
}

TEST(DimensioningSection, ValuesOfTheRightKindAreTakenAsWritten) {
    // Kinds are right throughout, though many values make no sense. roi_half_m holds two numbers,
    // so its third and fourth elements, a text and a table, are passed over without a check of
    // their kind; the same text inside the required length would be refused. The integers in
    // capture_mount and confidence_threshold become floats.
    auto d = read(
        "[dimensioning]\n"
        "confidence_threshold = 1\n"
        "valid_days = 0\n"
        "due_warn_days = -1\n"
        "height_limit_mm = -5\n"
        "pallet_length_mm = 0\n"
        "camera_mode = \"quad\"\n"
        "primary_camera = \"c\"\n"
        "scene_type = \"moon\"\n"
        "station_code = \"\"\n"
        "drift_tolerance_mm = inf\n"
        "capture_mount = [1, 0, 0, 0, 1, 0, 0, 0, 1]\n"
        "roi_half_m = [0.3, 0.4, \"x\", { a = 1 }]\n"
        "Enabled = true\n"
        "valid_day = 30\n"
        "\n"
        "[dimensioning.hiprec]\n"
        "adapter = \"kinect\"\n"
        "\n"
        "[dimensioning.hiprec.acceptance]\n"
        "status = \"maybe\"\n"
        "\n"
        "[dimensioning.dispatch]\n"
        "csv_columns = []\n"
        "serial_enabled = true\n"
        "serial_template = \"\"\n");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->confidence_threshold, 1.0);
    EXPECT_EQ(d->valid_days, 0);
    EXPECT_EQ(d->due_warn_days, -1);
    EXPECT_EQ(d->height_limit_mm, -5);
    EXPECT_EQ(d->pallet_length_mm, 0);
    EXPECT_EQ(d->camera_mode, "quad");
    EXPECT_EQ(d->primary_camera, "c");
    EXPECT_EQ(d->scene_type, "moon");
    EXPECT_EQ(d->station_code, std::optional<std::string>(""));
    EXPECT_TRUE(std::isinf(d->drift_tolerance_mm));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the array would otherwise split it into several macro arguments.
    EXPECT_EQ(d->capture_mount, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(d->roi_half_m, (std::array<double, 2>{0.3, 0.4}));
    EXPECT_FALSE(d->enabled) << "keys are case-sensitive";
    EXPECT_EQ(d->valid_days, 0) << "a misspelt key is skipped";
    EXPECT_EQ(d->hiprec.adapter, "kinect");
    EXPECT_EQ(d->hiprec.acceptance.status, "maybe");
    // apply_dispatch_patch refuses a patch that empties the columns, blanks a template or leaves
    // serial output on without a path. The reader lets all three through, so code that receives a
    // loaded section cannot count on those rules being met.
    EXPECT_TRUE(d->dispatch.csv_columns.empty());
    EXPECT_TRUE(d->dispatch.serial_enabled);
    EXPECT_EQ(d->dispatch.serial_path, std::nullopt);
    EXPECT_EQ(d->dispatch.serial_template, "");

    std::string text = test::write_section<DimDoc>(*d);
    // Shows the array layout as well: two elements go on lines of their own with a trailing comma,
    // while the empty csv_columns stays on one line as [].
    EXPECT_THAT(text, HasSubstr("roi_half_m = [\n    0.3,\n    0.4,\n]\n"))
        << "extra elements are dropped";
    EXPECT_THAT(text, HasSubstr("drift_tolerance_mm = inf\n"));
    EXPECT_THAT(text, HasSubstr("csv_columns = []\n"));
    EXPECT_THAT(text, Not(HasSubstr("Enabled")));
    // The space after valid_day keeps the search from matching the valid_days line, which is in
    // the written text.
    EXPECT_THAT(text, Not(HasSubstr("valid_day ")));
}

TEST(DimensioningSection, NotANumberSurvivesAWriteAndRead) {
    DimensioningSection d;
    // NaN is not equal to itself, so comparing whole sections with == would fail here even after a
    // perfect round trip. The NaN field is therefore tested with isnan, while the infinity can be
    // compared directly, sign included.
    d.confidence_threshold = std::nan("");
    d.dual_residual_tolerance_mm = -std::numeric_limits<double>::infinity();
    auto back = read(test::write_section<DimDoc>(d));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isnan(back->confidence_threshold));
    EXPECT_EQ(back->dual_residual_tolerance_mm, -std::numeric_limits<double>::infinity());
}

TEST(DimensioningSection, SubTableDefaultsDependOnPresence) {
    // A missing calibration table leaves scale at 0.0, but a table that is present without a scale
    // reads as 1.0. So [dimensioning] alone gives 0.0 and 0.0, and a bare
    // [dimensioning.calibration_b] header gives 0.0 and 1.0. In the inline row, the empty
    // calibration gives 1.0 and the written 2 gives 2.0. The two tables are independent of each
    // other.
    struct Case {
        const char* toml;
        double scale_a;
        double scale_b;
    } cases[] = {
        {"[dimensioning]\n", 0.0, 0.0},
        {"[dimensioning.calibration]\ncalibrated_at = \"2026-01-02T03:04:05Z\"\n", 1.0, 0.0},
        {"[dimensioning.calibration_b]\n", 0.0, 1.0},
        {"dimensioning = { calibration = {}, calibration_b = { scale = 2 } }\n", 1.0, 2.0},
        {"dimensioning.calibration.scale = 0.5\n", 0.5, 0.0},  // dotted keys
    };
    for (const auto& c : cases) {
        auto d = read(c.toml);
        ASSERT_TRUE(d) << c.toml << d.error();
        EXPECT_EQ(d->calibration.scale, c.scale_a) << c.toml;
        EXPECT_EQ(d->calibration_b.scale, c.scale_b) << c.toml;
    }
    auto quoted = read("[dimensioning.calibration]\ncalibrated_at = \"2026-01-02T03:04:05Z\"\n");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->calibration.calibrated_at, "2026-01-02T03:04:05Z");

    // Unlike scale, status has one default for both situations: the first text has no acceptance
    // table at all, the second has one without a status, and both read as pending.
    for (const char* text : {"[dimensioning.hiprec]\nadapter = \"zivid\"\n",
                             "[dimensioning.hiprec.acceptance]\nnote = \"n\"\n"}) {
        auto d = read(text);
        ASSERT_TRUE(d) << text << d.error();
        EXPECT_EQ(d->hiprec.acceptance.status, "pending") << text;
    }
    auto hiprec_only = read("[dimensioning.hiprec]\nadapter = \"zivid\"\n");
    // Saving writes an acceptance table that the input did not have, with its default status
    // spelled out. It has to follow the plain keys of hiprec, or adapter would fall under the
    // wrong header.
    EXPECT_THAT(test::write_section<DimDoc>(*hiprec_only),
                HasSubstr("[dimensioning.hiprec]\nadapter = \"zivid\"\n\n"
                          "[dimensioning.hiprec.acceptance]\nstatus = \"pending\"\n\n"));
}

TEST(DimensioningSection, OptionalMembersStayAbsentAndZeroStaysZero) {
    auto absent = read("[dimensioning]\n");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->height_limit_mm, std::nullopt);
    EXPECT_THAT(test::write_section<DimDoc>(*absent), Not(HasSubstr("height_limit_mm")));

    DimensioningSection zero;
    zero.height_limit_mm = 0;
    std::string text = test::write_section<DimDoc>(zero);
    EXPECT_THAT(text, HasSubstr("height_limit_mm = 0\n"));
    auto back = read(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->height_limit_mm, 0);
}

// The values that have a line in kDefaultText are replaced by different ones, so a field that is
// skipped in writing or reading falls back to its default and breaks the comparison. calibration_b
// sets just its scale, which keeps a partly filled table in the test.
DimensioningSection full_section() {
    DimensioningSection d;
    d.enabled = true;
    d.station_code = "ST-01";
    d.scene_type = "packing_station";
    d.device_id = "cam-a";
    d.method = "static_top_v2";
    d.api_base = "https://api.example.test/";
    d.device_token = "tok";
    d.python = "/usr/bin/python3";
    // The outer blanks are deliberate input: the section stores and writes this text as given, so
    // they must still be there after the round trip.
    d.sidecar_dir = " /opt/sidecar ";
    d.confidence_threshold = 0.7;
    d.valid_days = 30;
    d.due_warn_days = 3;
    d.drift_tolerance_mm = 2.5;
    d.pallet_length_mm = 1300;
    d.pallet_width_mm = 1100;
    d.pallet_base_mm = 150;
    d.overhang_threshold_mm = 30;
    d.height_limit_mm = 1800;
    d.capture_cloud_path = "/tmp/cloud.npy";
    // Filled by position: calibrated_at, scale, block_known_mm, last_calibration_err_mm,
    // last_check_at, last_check_err_mm. Inserting a member in the struct would shift the values
    // after it.
    d.calibration = {"2026-01-02T03:04:05Z",   1.0123, std::array<double, 3>{300, 200, 100.5}, 0.8,
                     "2026-02-01T00:00:00.5Z", 1.25};
    d.camera_mode = "dual_diag";
    d.device_id_b = "cam-b";
    d.calibration_b.scale = 0.99;
    d.primary_camera = "b";
    d.roi_half_m = std::array<double, 2>{0.35, 0.25};
    d.dual_residual_tolerance_mm = 12;
    // The order is aligned_at, rotation_ba, translation_ba, rotation_station, translation_station,
    // residual_mm, board_height_m. The two rotations share a type, as do the two translations, so
    // swapping them would still compile; their different values let the expected text expose it.
    d.dual_alignment = {"2026-01-03T00:00:00+08:00",
                        std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1},
                        std::array<double, 3>{0.1, -0.2, 1e-7},
                        std::array<double, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1},
                        std::array<double, 3>{0, 0, 1.5},
                        3.25,
                        0.75};
    d.capture_serial = "SN123";
    d.capture_mount = std::array<double, 9>{-1, 0, 0, 0, -1, 0, 0, 0, 1};
    // adapter, address and serial are neighbouring text members, so here too distinct values are
    // what reveals a mix-up. The nested acceptance comes last, in the order status, checked_at,
    // checked_by, max_err_mm, note.
    d.hiprec = {"zivid",
                "192.168.77.20",
                "ZV-9",
                std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1},
                std::array<double, 3>{0, 0, 2},
                "vendor-ref",
                HiprecAcceptanceSection{"passed", "2026-01-04T00:00:00Z", "技术员", 1.5, "ok"}};
    d.dispatch.csv_enabled = true;
    d.dispatch.csv_dir = "/srv/csv";
    d.dispatch.csv_columns = {"client_ref"};
    d.dispatch.serial_enabled = true;
    d.dispatch.serial_path = "/dev/ttyUSB0";
    d.dispatch.serial_template = " {L} ";
    d.dispatch.wedge_enabled = true;
    d.dispatch.wedge_template = "{L}\t{W}";
    d.dispatch.wedge_enter = false;
    return d;
}

TEST(DimensioningSection, FullSectionRoundTripsExactly) {
    // The plain keys from camera_mode to capture_mount stand above the calibration table although
    // full_section sets them after it, because a key below a nested header would belong to that
    // table. Floats keep a float form: 12 is written as 12.0 and 1e-7 as 1e-07. A one-element list
    // such as csv_columns stays on one line. calibration_b shows just its scale, since its other
    // members are unset.
    const std::string expected =
        "[dimensioning]\n"
        "enabled = true\n"
        "station_code = \"ST-01\"\n"
        "scene_type = \"packing_station\"\n"
        "device_id = \"cam-a\"\n"
        "method = \"static_top_v2\"\n"
        "api_base = \"https://api.example.test/\"\n"
        "device_token = \"tok\"\n"
        "python = \"/usr/bin/python3\"\n"
        "sidecar_dir = \" /opt/sidecar \"\n"
        "confidence_threshold = 0.7\n"
        "valid_days = 30\n"
        "due_warn_days = 3\n"
        "drift_tolerance_mm = 2.5\n"
        "pallet_length_mm = 1300\n"
        "pallet_width_mm = 1100\n"
        "pallet_base_mm = 150\n"
        "overhang_threshold_mm = 30\n"
        "height_limit_mm = 1800\n"
        "capture_cloud_path = \"/tmp/cloud.npy\"\n"
        "camera_mode = \"dual_diag\"\n"
        "device_id_b = \"cam-b\"\n"
        "primary_camera = \"b\"\n"
        "roi_half_m = [\n    0.35,\n    0.25,\n]\n"
        "dual_residual_tolerance_mm = 12.0\n"
        "capture_serial = \"SN123\"\n"
        "capture_mount = [\n    -1.0,\n    0.0,\n    0.0,\n    0.0,\n    -1.0,\n    0.0,\n    "
        "0.0,\n    0.0,\n"
        "    1.0,\n]\n"
        "\n"
        "[dimensioning.calibration]\n"
        "calibrated_at = \"2026-01-02T03:04:05Z\"\n"
        "scale = 1.0123\n"
        "block_known_mm = [\n    300.0,\n    200.0,\n    100.5,\n]\n"
        "last_calibration_err_mm = 0.8\n"
        "last_check_at = \"2026-02-01T00:00:00.5Z\"\n"
        "last_check_err_mm = 1.25\n"
        "\n"
        "[dimensioning.calibration_b]\n"
        "scale = 0.99\n"
        "\n"
        "[dimensioning.dual_alignment]\n"
        "aligned_at = \"2026-01-03T00:00:00+08:00\"\n"
        "rotation_ba = [\n    1.0,\n    0.0,\n    0.0,\n    0.0,\n    1.0,\n    0.0,\n    0.0,\n   "
        " 0.0,\n"
        "    1.0,\n]\n"
        "translation_ba = [\n    0.1,\n    -0.2,\n    1e-07,\n]\n"
        "rotation_station = [\n    0.0,\n    -1.0,\n    0.0,\n    1.0,\n    0.0,\n    0.0,\n    "
        "0.0,\n    0.0,\n"
        "    1.0,\n]\n"
        "translation_station = [\n    0.0,\n    0.0,\n    1.5,\n]\n"
        "residual_mm = 3.25\n"
        "board_height_m = 0.75\n"
        "\n"
        "[dimensioning.hiprec]\n"
        "adapter = \"zivid\"\n"
        "address = \"192.168.77.20\"\n"
        "serial = \"ZV-9\"\n"
        "rotation = [\n    1.0,\n    0.0,\n    0.0,\n    0.0,\n    1.0,\n    0.0,\n    0.0,\n    "
        "0.0,\n    1.0,\n]\n"
        "translation = [\n    0.0,\n    0.0,\n    2.0,\n]\n"
        "vendor_calib_ref = \"vendor-ref\"\n"
        "\n"
        "[dimensioning.hiprec.acceptance]\n"
        "status = \"passed\"\n"
        "checked_at = \"2026-01-04T00:00:00Z\"\n"
        "checked_by = \"技术员\"\n"
        "max_err_mm = 1.5\n"
        "note = \"ok\"\n"
        "\n"
        "[dimensioning.dispatch]\n"
        "csv_enabled = true\n"
        "csv_dir = \"/srv/csv\"\n"
        "csv_columns = [\"client_ref\"]\n"
        "serial_enabled = true\n"
        "serial_path = \"/dev/ttyUSB0\"\n"
        "serial_template = \" {L} \"\n"
        "wedge_enabled = true\n"
        "wedge_template = \"{L}\\t{W}\"\n"
        "wedge_enter = false\n";
    const DimensioningSection full = full_section();
    std::string text = test::write_section<DimDoc>(full);
    EXPECT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    // Exact equality is possible for the floats too, so the written digits must be enough to
    // restore the same double, as with 1.0123 and 1e-07.
    EXPECT_EQ(*back, full);
    EXPECT_EQ(test::write_section<DimDoc>(*back), text);
}

TEST(DimDispatchSection, DefaultsAndMissingKeys) {
    DimDispatchSection d;
    EXPECT_FALSE(d.csv_enabled);
    EXPECT_FALSE(d.serial_enabled);
    EXPECT_FALSE(d.wedge_enabled);
    EXPECT_TRUE(d.wedge_enter);
    EXPECT_EQ(d.csv_dir, std::nullopt);
    EXPECT_EQ(d.serial_path, std::nullopt);
    // Nine of the 14 columns that known_csv_columns lists are on by default.
    EXPECT_EQ(d.csv_columns.size(), 9u);
    // Counts the characters of {L}x{W}x{H}mm {WEIGHT_KG}kg: three placeholders of 3, one of 11,
    // two x, mm, a space and kg make 9 + 11 + 2 + 2 + 1 + 2 = 27.
    EXPECT_EQ(d.serial_template.size(), 27u);
    // Three placeholders of 3, one of 11 and three tabs make 23. Each tab is thus one real
    // character; a backslash and a letter in its place would give 26.
    EXPECT_EQ(d.wedge_template.size(), 23u);
    EXPECT_EQ(d.wedge_template, "{L}\t{W}\t{H}\t{WEIGHT_KG}");

    auto only_one = read("[dimensioning.dispatch]\nwedge_enabled = true\n");
    ASSERT_TRUE(only_one) << only_one.error();
    DimDispatchSection want;
    want.wedge_enabled = true;
    // Comparing the whole struct shows that the presence of the table changes nothing but the key
    // it holds. The other members keep the defaults of a section built in code, unlike the scale
    // of a calibration table.
    EXPECT_EQ(only_one->dispatch, want);
}

}  // namespace
}  // namespace plenwarth
