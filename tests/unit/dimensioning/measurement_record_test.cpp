// The measurement record as the cloud, the queues and the outputs read it:
// keys, rounding, the station's flags and the confidence cap.
#include "dimensioning/measurement_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/dimensioning_section.hpp"
#include "dimensioning/sidecar_records.hpp"

namespace plenwarth::dimensioning {
namespace {

using ojson = nlohmann::ordered_json;

// Any side may be missing, which is not the same as zero: a missing side is written as null.
struct Sizes {
    std::optional<double> length, width, height;
};

// Makes a successful sidecar result with a confidence of 0.9. Fields not set here, such as the
// volume, keep their defaults until a test fills them in.
SidecarMeasurement measured(Sizes s, std::vector<std::string> flags = {}) {
    SidecarMeasurement m;
    m.ok = true;
    m.length_mm = s.length;
    m.width_mm = s.width;
    m.height_mm = s.height;
    m.confidence = 0.9;
    m.flags = std::move(flags);
    return m;
}

// Fixes the arguments that most tests do not care about: reference, time, not delayed, method and
// no device. The extra flags are passed separately from the sidecar's own flags in m, because the
// two are merged by different rules.
ojson record(const DimensioningSection& section, const SidecarMeasurement& m,
             const SubjectMeta& subject, CalibrationState state = CalibrationState::Valid,
             std::vector<std::string> extra = {}, std::vector<std::string> kinds = {}) {
    return build_payload_full(section, m, subject, state, "ref-1", "2025-03-01T08:00:00+00:00",
                              false, "static_top", std::nullopt, extra, kinds);
}

TEST(MeasurementRecord, WholeRecordText) {
    DimensioningSection section;
    section.station_code = "S1";
    section.device_id = "cam-a";
    // The sides cover rounding down, a half rounding up and a whole number: 400.4 gives 400, 299.5
    // gives 300, 200.0 gives 200. The volume 24000.49 becomes 24000.
    auto m = measured({400.4, 299.5, 200.0});
    m.true_volume_cm3 = 24000.49;
    m.flags = {"tilted"};
    // The fields are type, reference, code and weight. The code is left out to show that
    // subject_code is then written as null.
    const SubjectMeta subject{"carton", "PO-7", std::nullopt, 1250};
    const auto text = build_payload(section, m, subject, CalibrationState::Valid,
                                    "0b9e7a9e-2f3c-4c61-9f0e-2a4d2f0d8a11",
                                    "2025-03-01T08:00:00.120+00:00", false, {"rgb", "depth"})
                          .dump();
    // Compares the full text, so key names, their alphabetical order, and number forms are all
    // pinned: sides appear as 200 and not 200.0. A carton has no pallet base, hence the null
    // there.
    EXPECT_EQ(text,
              R"({"calibration_state":"valid","client_ref":"0b9e7a9e-2f3c-4c61-9f0e-2a4d2f0d8a11",)"
              R"("confidence":0.9,"delayed":false,"device_id":"cam-a",)"
              R"("evidence_upload_kinds":["rgb","depth"],"flags":["tilted"],"height_mm":200,)"
              R"("length_mm":400,"measured_at":"2025-03-01T08:00:00.120+00:00",)"
              R"("method":"static_top","pallet_base_mm":null,"source":"station",)"
              R"("station_code":"S1","subject_code":null,"subject_ref":"PO-7",)"
              R"("subject_type":"carton","true_volume_cm3":24000,"weight_g":1250,"width_mm":300})");
}

TEST(MeasurementRecord, Rounding) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Row {
        double in;
        std::int64_t want;
    };
    // Halves round away from zero, in both directions. NaN gives 0, and values beyond the 64-bit
    // range stop at its ends instead of overflowing. 9223372036854775807.0 cannot be held exactly
    // by a double and becomes 2^63, one above the maximum, so it too must be clamped.
    for (const auto& [in, want] : std::initializer_list<Row>{{2.5, 3},
                                                             {-2.5, -3},
                                                             {2.4999, 2},
                                                             {0.3, 0},
                                                             {kNaN, 0},
                                                             {1e300, kMax},
                                                             {-1e300, kMin},
                                                             {9223372036854775807.0, kMax},
                                                             {-9223372036854775808.0, kMin}})
        EXPECT_EQ(round_whole(in), want) << in;

    const DimensioningSection section;
    const SubjectMeta item{"item", {}, {}, 0};
    struct Cell {
        std::optional<double> length;
        std::optional<double> volume;
        ojson length_mm, volume_cm3;
    };
    // In the record a size or volume that does not round to at least 1 is written as null: 0.3
    // rounds to 0 and is dropped, while 0.5 rounds to 1 and stays. Negative values and NaN are
    // dropped as well. A huge value is kept at the 64-bit maximum.
    for (const auto& c : std::initializer_list<Cell>{
             {0.3, 0.4, nullptr, nullptr},
             {0.5, 0.5, 1, 1},
             {-5.0, -1.0, nullptr, nullptr},
             {kNaN, kNaN, nullptr, nullptr},
             {std::nullopt, std::nullopt, nullptr, nullptr},
             {1e300, 1e300, kMax, kMax},
         }) {
        auto m = measured({c.length, 100.0, 100.0});
        m.true_volume_cm3 = c.volume;
        const auto r = record(section, m, item);
        // The record is const, so reading a key with [] requires it to exist. A null expectation
        // therefore means a member that is present and null. The -1 only labels a missing input in
        // a failure message.
        EXPECT_EQ(r["length_mm"], c.length_mm) << c.length.value_or(-1);
        EXPECT_EQ(r["true_volume_cm3"], c.volume_cm3) << c.volume.value_or(-1);
        EXPECT_EQ(r["weight_g"], 0) << "0 g is a weight, not a missing one";
    }
}

TEST(MeasurementRecord, StationFlags) {
    DimensioningSection section;  // pallet 1200 x 1000, threshold 25
    // Set explicitly because the over_height rows depend on it; the end of the test removes it
    // again.
    section.height_limit_mm = 1800;
    struct Row {
        const char* what;
        std::string subject_type;
        Sizes sizes;
        std::vector<std::string> sidecar;
        std::vector<std::string> extra;
        std::vector<std::string> want;
    };
    // Overhang needs an excess strictly above the threshold: 1230 - 1200 = 30 is flagged, 1225 -
    // 1200 = 25 is not. Either side is enough, as the 1030 against 1000 shows. The height limit is
    // also strict: 1800 passes, 1800.6 does not. Flags come in the order sidecar, overhang,
    // over_height, extras, and a flag already in the list is not added again. Repeats inside the
    // sidecar's own list are left as they are.
    const Row rows[] = {
        {"excess 30 is over 25", "pallet", {1230.0, 990.0, 100.0}, {}, {}, {"overhang"}},
        {"excess 25 is not", "pallet", {1225.0, 990.0, 100.0}, {}, {}, {}},
        {"missing length counts 0", "pallet", {{}, 1030.0, 100.0}, {}, {}, {"overhang"}},
        {"cartons never overhang", "carton", {1300.0, 990.0, 100.0}, {}, {}, {}},
        {"letter case counts", "Pallet", {1300.0, 990.0, 100.0}, {}, {}, {}},
        {"height at the limit", "item", {100.0, 100.0, 1800.0}, {}, {}, {}},
        {"height over the limit", "item", {100.0, 100.0, 1800.6}, {}, {}, {"over_height"}},
        {"sidecar's overhang kept once",
         "pallet",
         {1300.0, 990.0, 100.0},
         {"overhang", "glare"},
         {},
         {"overhang", "glare"}},
        {"extras after the station's, no repeats",
         "pallet",
         {1300.0, 990.0, 1900.0},
         {"glare"},
         {"simulated", "glare", "simulated"},
         {"glare", "overhang", "over_height", "simulated"}},
        {"the sidecar's own list is copied as it is",
         "item",
         {1.0, 1.0, 1.0},
         {"a", "a"},
         {},
         {"a", "a"}},
    };
    for (const auto& r : rows) {
        const auto rec = record(section, measured(r.sizes, r.sidecar), {r.subject_type, {}, {}, {}},
                                CalibrationState::Valid, r.extra);
        EXPECT_EQ(rec["flags"], ojson(r.want)) << r.what;
        // The pallet base follows the exact type "pallet" just as the overhang check does.
        // "Pallet" and every other type used here get null, which is what an empty ojson() holds.
        EXPECT_EQ(rec["pallet_base_mm"], r.subject_type == "pallet" ? ojson(144) : ojson())
            << r.what;
    }
    // Without a limit no height is too large, and the empty flag list is written as [] and not
    // left out.
    section.height_limit_mm.reset();
    EXPECT_EQ(record(section, measured({1.0, 1.0, 99999.0}), {"item", {}, {}, {}})["flags"],
              ojson::array());
}

TEST(MeasurementRecord, ConfidenceAndCalibration) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double confidence;
        double threshold;
        CalibrationState state;
        const char* text;  // as written
        const char* calibration;
    };
    // Unless the calibration is Valid, the threshold caps the confidence: 0.9 becomes 0.55, while
    // 0.3 is already below and stays. A NaN confidence takes the cap, and a NaN threshold caps
    // nothing. With a Valid state NaN is written as null. Values are rounded to three places, so
    // 0.8765 gives 0.877. Due and Invalid are both written as "stale".
    const Row rows[] = {
        {0.8765, 0.55, CalibrationState::Valid, "0.877", "valid"},
        {0.9, 0.55, CalibrationState::Due, "0.55", "stale"},
        {0.9, 0.55, CalibrationState::Invalid, "0.55", "stale"},
        {0.3, 0.55, CalibrationState::Due, "0.3", "stale"},
        {1.0, 0.55, CalibrationState::Valid, "1.0", "valid"},
        {kNaN, 0.55, CalibrationState::Due, "0.55", "stale"},
        {0.9, kNaN, CalibrationState::Due, "0.9", "stale"},
        {kNaN, 0.55, CalibrationState::Valid, "null", "valid"},
    };
    for (const auto& r : rows) {
        DimensioningSection section;
        section.confidence_threshold = r.threshold;
        auto m = measured({1.0, 1.0, 1.0});
        m.confidence = r.confidence;
        const auto rec = record(section, m, {"item", {}, {}, {}}, r.state);
        // The written text is compared and not the number, which tells 1.0 from 1 and lets the NaN
        // row expect null.
        EXPECT_EQ(rec["confidence"].dump(), r.text) << r.confidence;
        EXPECT_EQ(rec["calibration_state"], r.calibration);
    }
}

TEST(MeasurementRecord, ShortFormAndEvidenceKinds) {
    DimensioningSection section;
    // Method and device differ from the fixed values used by record(), so the comparison below
    // would fail if the short form did not take them from the section.
    section.method = "static_side";
    section.device_id = "cam-9";
    const auto m = measured({1.0, 1.0, 1.0});
    const SubjectMeta s{"item", {}, {}, {}};
    const auto short_form =
        build_payload(section, m, s, CalibrationState::Valid, "r", "t", true, {});
    // The short form must equal the full one given the section's method and device, no extra flags
    // and no evidence kinds. A change to either builder that the other does not follow shows up
    // here.
    EXPECT_EQ(short_form, build_payload_full(section, m, s, CalibrationState::Valid, "r", "t", true,
                                             "static_side", "cam-9", {}, {}));
    EXPECT_FALSE(short_form.contains("evidence_upload_kinds")) << "absent, never []";
    EXPECT_FALSE(short_form.contains("dim_volume_cm3"));
    EXPECT_EQ(short_form["delayed"], true);
    // One fewer than the 20 members of the whole record above, as evidence_upload_kinds is
    // missing. A new member in the record means changing this count too.
    EXPECT_EQ(short_form.size(), 19u);
    // An unknown weight keeps its key with null, unlike the evidence kinds, which vanish when
    // empty.
    EXPECT_EQ(short_form["weight_g"], nullptr);
}

}  // namespace
}  // namespace plenwarth::dimensioning
