// Applying calibration and alignment results, the fused-trial acceptance and
// the extrinsics object.
#include "dimensioning/calibration_results.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {
namespace {

using nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The expected sections compare against this exact string, so the apply functions must store the
// time as the text they were given.
const std::string kAt = "2025-06-01T12:00:00+00:00";

// The values differ from those the results below carry, so a field that is wrongly overwritten, or
// wrongly left alone, shows up in the comparison. The two last_check fields stay unset here.
CalibrationSection earlier() {
    CalibrationSection c;
    c.calibrated_at = "2025-01-01T00:00:00+00:00";
    c.scale = 0.98;
    c.block_known_mm = std::array<double, 3>{100, 100, 100};
    c.last_calibration_err_mm = 1.0;
    return c;
}

TEST(CalibrationResults, ApplyCalibration) {
    struct Row {
        const char* name;
        json result;
        bool changed;
        CalibrationSection want;  // from earlier()
    };
    // Expected outcome when the result carries a usable error but no calibration worth saving: the
    // check is recorded, while scale, calibrated_at and the block sides keep their earlier values.
    auto checked = [](double err) {
        auto c = earlier();
        c.last_check_at = kAt;
        c.last_check_err_mm = err;
        return c;
    };
    // A saved calibration counts as a check too, so this builds on checked() and the same error
    // lands in both last_check_err_mm and last_calibration_err_mm.
    auto saved = [&](double scale, double err, std::optional<std::array<double, 3>> known) {
        auto c = checked(err);
        c.scale = scale;
        c.calibrated_at = kAt;
        c.last_calibration_err_mm = err;
        c.block_known_mm = known;
        return c;
    };
    // The rows go through the gates in turn. A missing or non-numeric error changes nothing. After
    // that the check is recorded, and the scale is saved only if calibrated is a real boolean true
    // and the scale is a number above zero. Of known_mm, exactly three entries replace the old
    // block, with a non-number such as "x" stored as 0; two or four entries keep the old block but
    // still save the scale.
    const Row rows[] = {
        {"no error", json{{"calibrated", true}, {"scale", 1.0}}, false, earlier()},
        {"error as text", json{{"max_err_after_mm", "3"}, {"calibrated", true}, {"scale", 1.0}},
         false, earlier()},
        {"not calibrated", json{{"max_err_after_mm", 3.2}, {"calibrated", false}, {"scale", 1.01}},
         true, checked(3.2)},
        {"calibrated as text", json{{"max_err_after_mm", 3.2}, {"calibrated", "true"}}, true,
         checked(3.2)},
        {"integer error", json{{"max_err_after_mm", 3}}, true, checked(3.0)},
        {"scale 0", json{{"max_err_after_mm", 1.5}, {"calibrated", true}, {"scale", 0}}, true,
         checked(1.5)},
        {"negative scale", json{{"max_err_after_mm", 1.5}, {"calibrated", true}, {"scale", -1.0}},
         true, checked(1.5)},
        {"no scale", json{{"max_err_after_mm", 1.5}, {"calibrated", true}}, true, checked(1.5)},
        {"saved with known sides",
         json{{"max_err_after_mm", 0.8},
              {"calibrated", true},
              {"scale", 0.9804},
              {"known_mm", json::array({300, 200, "x"})}},
         true, saved(0.9804, 0.8, std::array<double, 3>{300, 200, 0})},
        {"two sides keep the old block",
         json{{"max_err_after_mm", 0.8},
              {"calibrated", true},
              {"scale", 2},
              {"known_mm", json::array({300, 200})}},
         true, saved(2.0, 0.8, std::array<double, 3>{100, 100, 100})},
        {"four sides keep the old block",
         json{{"max_err_after_mm", 0.8},
              {"calibrated", true},
              {"scale", 2},
              {"known_mm", json::array({1, 2, 3, 4})}},
         true, saved(2.0, 0.8, std::array<double, 3>{100, 100, 100})},
        {"not an object", json::array({1, 2}), false, earlier()},
    };
    for (const auto& r : rows) {
        DimensioningSection s;
        // Both cameras start from the same calibration, so one expected value serves for either of
        // them.
        s.calibration = earlier();
        s.calibration_b = earlier();
        // The return value reports any change to the section, so it is true even when just the
        // check fields were written.
        EXPECT_EQ(apply_calibration_result(s, r.result, kAt), r.changed) << r.name;
        EXPECT_EQ(s.calibration, r.want) << r.name;
        // This must run before the camera B call below, which writes calibration_b itself.
        EXPECT_EQ(s.calibration_b, earlier()) << r.name << ": camera B untouched";
        EXPECT_EQ(apply_calibration_result_b(s, r.result, kAt), r.changed) << r.name;
        EXPECT_EQ(s.calibration_b, r.want) << r.name;
    }
    // A non-finite error (only possible in a built value) changes nothing.
    DimensioningSection s;
    EXPECT_FALSE(apply_calibration_result(s, json{{"max_err_after_mm", kInf}}, kAt));
    // The section started out default-built, so equality with a default calibration proves that
    // not even the check fields were written.
    EXPECT_EQ(s.calibration, CalibrationSection{});
}

// A complete result that is accepted as long as the residual is within tolerance. The two
// rotations differ, identity against swapped x and y axes, and so do the translations, so a mix-up
// between the camera pair and the station would be seen.
json alignment(double residual) {
    return json{{"aligned", true},
                {"residual_mm", residual},
                {"rotation_ba_flat", json::array({1, 0, 0, 0, 1, 0, 0, 0, 1})},
                {"translation_ba", json::array({0.1, 0.2, 0.3})},
                {"rotation_station_flat", json::array({0, 1, 0, 1, 0, 0, 0, 0, 1})},
                {"translation_station", json::array({1, 2, 3})},
                {"board_height_m", 0.75}};
}

TEST(CalibrationResults, ApplyAlignmentAllOrNothing) {
    DimensioningSection s;
    s.dual_residual_tolerance_mm = 2.0;
    // The limit is inclusive: residual 2.0 against tolerance 2.0 is stored, and 2.0001 is refused
    // further down. An ASSERT is used because the rest of the test compares against what this call
    // stored.
    ASSERT_TRUE(apply_dual_alignment_result(s, alignment(2.0), kAt)) << "equal to the tolerance";
    const DualAlignmentSection stored = s.dual_alignment;
    EXPECT_EQ(stored.aligned_at, kAt);
    EXPECT_EQ(stored.rotation_station, (std::array<double, 9>{0, 1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(stored.translation_ba, (std::array<double, 3>{0.1, 0.2, 0.3}));
    EXPECT_EQ(stored.residual_mm, 2.0);
    EXPECT_EQ(stored.board_height_m, 0.75);

    // Takes the result by value, so each row edits its own copy. A null value means "remove the
    // key", so the rows using nullptr test an absent key and not a JSON null.
    auto with = [](json j, const char* key, json v) {
        if (v.is_null())
            j.erase(key);
        else
            j[key] = std::move(v);
        return j;
    };
    // Each entry departs from an acceptable result in one place. Types are strict: "true" is not
    // true and "1" is not 1. Lengths are exact, so 8 or 10 rotation numbers are refused. A text
    // element such as "3" refuses the whole result, unlike known_mm above, where it becomes 0.
    const json refused[] = {
        alignment(2.0001),
        with(alignment(1), "aligned", "true"),
        with(alignment(1), "aligned", nullptr),
        with(alignment(1), "residual_mm", "1"),
        with(alignment(1), "rotation_ba_flat", json::array({1, 0, 0, 0, 1, 0, 0, 0})),
        with(alignment(1), "rotation_station_flat", json::array({1, 0, 0, 0, 1, 0, 0, 0, 1, 0})),
        with(alignment(1), "translation_ba", json::array({1, 2})),
        with(alignment(1), "translation_station", json::array({1, 2, "3"})),
        with(alignment(1), "translation_station", nullptr),
    };
    for (const auto& r : refused) {
        // The copy already holds a good alignment, so a partial write, or a new aligned_at of
        // "later", would make it differ from stored.
        DimensioningSection t = s;
        EXPECT_FALSE(apply_dual_alignment_result(t, r, "later")) << r.dump();
        EXPECT_EQ(t.dual_alignment, stored) << r.dump();
    }
    DimensioningSection t = s;
    // NaN has no JSON spelling, so this value is set in code. One such element in the middle of a
    // vector is enough to refuse everything.
    json nan_row = alignment(1);
    nan_row["translation_ba"] = json::array({0.0, kNaN, 0.0});
    EXPECT_FALSE(apply_dual_alignment_result(t, nan_row, "later"));
    EXPECT_EQ(t.dual_alignment, stored);

    // A result without a board height clears the stored one.
    ASSERT_TRUE(apply_dual_alignment_result(t, with(alignment(1), "board_height_m", nullptr), "x"));
    EXPECT_FALSE(t.dual_alignment.board_height_m);
    EXPECT_EQ(t.dual_alignment.aligned_at, "x");
    // Storing an alignment leaves the cameras' calibrations alone.
    EXPECT_EQ(t.calibration, s.calibration);
}

TEST(CalibrationResults, FusedTrialAcceptance) {
    using V = std::vector<double>;
    struct Row {
        V fused;
        std::optional<V> a, b;
        bool want;
    };
    // The rows fit a margin of 2 over the smaller single-camera value at the same position: fused
    // 5 passes against 3 but fails against 2.9 or 2.5, and 9 passes against 7 but not 6.9. A
    // position that neither camera reaches is not judged, and with no singles at all the fused
    // trial is accepted. A NaN in fused fails.
    const Row rows[] = {
        {{1, 5, 1}, V{1, 2.5, 1}, std::nullopt, false},
        {{1, 5, 1}, V{1, 3, 1}, std::nullopt, true},
        {{1, 5, 1}, V{1, 3, 1}, V{1, 2.9, 1}, false},
        {{1, 5, 1}, std::nullopt, V{1, 3, 1}, true},
        {{1, 5, 1}, std::nullopt, std::nullopt, true},
        {{}, V{1}, V{1}, true},
        {{1, 9, 9}, V{1}, std::nullopt, true},  // positions beyond the singles pass
        {{1, 9}, V{1}, V{1, 7}, true},          // only camera B reaches position 1
        {{1, 9}, V{1}, V{1, 6.9}, false},
        {{1, 5}, V{1, kNaN}, V{1, 3}, true},  // NaN passed over for the other camera
        {{1, 5}, V{1, kNaN}, V{1, 2}, false},
        {{1, 5}, V{1, kNaN}, std::nullopt, false},  // a NaN alone fails
        {{1, kNaN}, V{1, 3}, std::nullopt, false},
    };
    for (const auto& r : rows) {
        // In the failure text a NaN appears as null, and "-" stands for a camera without a singles
        // run.
        EXPECT_EQ(fusion_not_worse_than_singles(r.fused, r.a, r.b), r.want)
            << json(r.fused).dump() << " a=" << (r.a ? json(*r.a).dump() : "-")
            << " b=" << (r.b ? json(*r.b).dump() : "-");
    }
}

TEST(CalibrationResults, ExtrinsicsObject) {
    DimensioningSection s;
    auto missing = section_extrinsics_json(s);
    ASSERT_FALSE(missing);
    // The message is compared in full because it tells the operator which wizard step to complete.
    EXPECT_EQ(missing.error(), "双机对位未完成：请先完成标定向导的「双机对位」步再测");

    ASSERT_TRUE(apply_dual_alignment_result(s, alignment(1), kAt));
    s.dual_alignment.residual_mm.reset();
    s.dual_alignment.aligned_at.reset();
    // Infinity and negative zero are put in after the alignment was accepted, to pin how they are
    // written: null and -0.0 in the text below.
    s.dual_alignment.translation_station = std::array<double, 3>{1, kInf, -0.0};
    auto ext = section_extrinsics_json(s);
    ASSERT_TRUE(ext) << "residual and time are not needed";
    // Comparing the dumped text fixes key order and number format as well as values. The nine flat
    // numbers are read row by row, so 0,1,0,1,0,0,0,0,1 becomes [0,1,0],[1,0,0],[0,0,1].
    EXPECT_EQ(ext->dump(),
              R"({"rotation_ba":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]],)"
              R"("rotation_station":[[0.0,1.0,0.0],[1.0,0.0,0.0],[0.0,0.0,1.0]],)"
              R"("translation_ba":[0.1,0.2,0.3],"translation_station":[1.0,null,-0.0]})");

    // Pointers to members let one loop clear each rotation in turn. A translation has a different
    // array type, so it cannot join this list and gets its own case below.
    for (auto drop :
         {&DualAlignmentSection::rotation_ba, &DualAlignmentSection::rotation_station}) {
        DimensioningSection t = s;
        (t.dual_alignment.*drop).reset();
        EXPECT_FALSE(section_extrinsics_json(t));
    }
    DimensioningSection t = s;
    t.dual_alignment.translation_ba.reset();
    EXPECT_FALSE(section_extrinsics_json(t));
}

}  // namespace
}  // namespace plenwarth::dimensioning
