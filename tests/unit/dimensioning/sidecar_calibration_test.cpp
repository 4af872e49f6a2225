/*
 * Checks how a trial on a block of known size is judged, first for one measurement and then for a
 * fused result set against single results. dual_trial_outcome turns a measurement and the true
 * sides into a JSON record. add_single_comparison edits such a record in place and may turn its
 * pass into a failure. The second test builds its records by hand, with just the verdict and the
 * fused errors.
 */
#include "dimensioning/sidecar_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace plenwarth::dimensioning {
namespace {

using nlohmann::json;

// The trial judgement: sides matched by rank, tolerances by share or floor.
TEST(DualTrialOutcome, Judgement) {
    SidecarMeasurement m;
    m.ok = true;
    m.length_mm = 612;
    m.width_mm = 200;
    m.height_mm = 412;
    m.confidence = 0.9;
    auto out = dual_trial_outcome(m, {200, 600, 400});
    // Sorted largest first, 612, 412, 200 meet 600, 400, 200. Three percent gives 18 and 12, but
    // only 6 for the 200 side, so the floor of 10 applies there.
    EXPECT_EQ(out["tolerances_mm"], json({18.0, 12.0, 10.0}));
    EXPECT_EQ(out["errors_mm"], json({12.0, 12.0, 0.0}));
    EXPECT_EQ(out["known_mm"], json({600.0, 400.0, 200.0}));
    EXPECT_EQ(out["trial_passed"], true) << "an error equal to its tolerance passes";
    m.height_mm = 412.5;
    EXPECT_EQ(dual_trial_outcome(m, {200, 600, 400})["trial_passed"], false);
    // A missing side counts as 0 instead of stopping the judgement.
    m.height_mm.reset();
    EXPECT_EQ(dual_trial_outcome(m, {200, 600, 400})["measured_mm"], json({612.0, 200.0, 0.0}));
    m.confidence = NAN;
    EXPECT_TRUE(dual_trial_outcome(m, {1, 1, 1})["confidence"].is_null());

    SidecarMeasurement rejected;
    auto r = dual_trial_outcome(rejected, {1, 1, 1});
    EXPECT_EQ(r["trial_passed"], false);
    EXPECT_EQ(r["reject_reason"], "");
    EXPECT_EQ(r["reject_message"], "未能测出，请调整摆放后重测");
}

TEST(DualTrialOutcome, FusionAgainstSingles) {
    auto passed = [](std::initializer_list<double> fused) {
        return json{{"trial_passed", true}, {"errors_mm", fused}};
    };
    auto close = passed({3, 3, 3});
    add_single_comparison(close, BlockMm{1, 1, 1}, std::nullopt);
    EXPECT_EQ(close["trial_passed"], true);
    EXPECT_EQ(close["fusion_not_worse_than_singles"], true);
    EXPECT_TRUE(close["single_errors_b_mm"].is_null());
    EXPECT_FALSE(close.contains("trial_fail_reason"));

    // With single errors of 1, fused errors of 3 passed above; one side at 3.5 is enough to fail.
    auto worse = passed({3.5, 3, 3});
    add_single_comparison(worse, BlockMm{1, 1, 1}, std::nullopt);
    EXPECT_EQ(worse["trial_passed"], false);
    EXPECT_EQ(worse["trial_fail_reason"], "fusion_worse_than_single");
    EXPECT_EQ(worse["reject_message"],
              "融合试测比单机试测还差——对位质量不合格，请重做「双机对位」步后重试");

    // Without a single result there is nothing to compare, so even errors of 50 count as not
    // worse.
    auto alone = passed({50, 50, 50});
    add_single_comparison(alone, std::nullopt, std::nullopt);
    EXPECT_EQ(alone["fusion_not_worse_than_singles"], true);
    EXPECT_TRUE(alone["single_errors_a_mm"].is_null());
}

}  // namespace
}  // namespace plenwarth::dimensioning
