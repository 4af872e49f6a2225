// The parameter stages of the measuring and calibrating actions: what each
// refuses, with which message, and what it passes on.
#include "localapi/dim_params.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace dim_params;

// Gives parameters with a valid subject type, so a case can vary one other member. A member of the
// same name in the argument replaces the one set here.
json subject(json extra) {
    json p{{"subject_type", "carton"}};
    p.update(extra);
    return p;
}

TEST(DimParams, SubjectAndWeight) {
    struct Case {
        const char* what;
        json params;
        // Without an error the parameters must be accepted, and only then is the weight compared.
        std::optional<std::string> error;
        std::optional<std::int64_t> weight;
    };
    // The weight must be a positive integer that fits in 64 signed bits: 9223372036854775807
    // passes and one more does not. The type counts as well as the value, so 5.0 is refused
    // although it is whole. A null weight is treated as none given.
    const std::vector<Case> cases{
        {"pallet", {{"subject_type", "pallet"}}, std::nullopt, std::nullopt},
        {"capital letter", {{"subject_type", "Item"}}, kSubjectTypeBad, std::nullopt},
        {"leading space", {{"subject_type", " item"}}, kSubjectTypeBad, std::nullopt},
        {"missing", json::object(), kSubjectTypeBad, std::nullopt},
        {"params null", nullptr, kSubjectTypeBad, std::nullopt},
        {"params an array", json::array({"item"}), kSubjectTypeBad, std::nullopt},
        {"both bad: subject first",
         {{"subject_type", 1}, {"weight_g", 0}},
         kSubjectTypeBad,
         std::nullopt},
        {"weight null", subject({{"weight_g", nullptr}}), std::nullopt, std::nullopt},
        {"weight 1", subject({{"weight_g", 1}}), std::nullopt, 1},
        {"weight int64 max", subject({{"weight_g", json::parse("9223372036854775807")}}),
         std::nullopt, INT64_MAX},
        {"weight 0", subject({{"weight_g", 0}}), kWeightBad, std::nullopt},
        {"weight -5", subject({{"weight_g", -5}}), kWeightBad, std::nullopt},
        {"weight 5.0", subject({{"weight_g", 5.0}}), kWeightBad, std::nullopt},
        {"weight text", subject({{"weight_g", "5"}}), kWeightBad, std::nullopt},
        {"weight 2^63", subject({{"weight_g", json::parse("9223372036854775808")}}), kWeightBad,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = subject_from_params(c.params);
        if (c.error) {
            // Stops the test on an unexpected success, since error() may only be read when there
            // is no value.
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->weight_g, c.weight) << c.what;
        }
    }
    // The reference keeps its outer spaces. A code of the wrong type is dropped without an error,
    // unlike a bad subject type or weight.
    auto full = subject_from_params(subject({{"subject_ref", " PO-1 "}, {"subject_code", 7}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->subject_ref, " PO-1 ");
    EXPECT_FALSE(full->subject_code);
}

TEST(DimParams, SeedsAndCaptureTimes) {
    struct Case {
        const char* what;
        json value;
        std::int64_t seed;
        std::optional<std::int64_t> time;
    };
    // Each value is tried both as a seed and as a capture time. One that is not an integer within
    // 64 signed bits makes the seed fall back to 100 and leaves the time unset; -3 is kept by
    // both.
    const std::vector<Case> cases{
        {"negative", -3, -3, -3},
        {"text of digits", "12", 100, std::nullopt},
        {"fraction", 7.5, 100, std::nullopt},
        {"fraction-typed 1.5e12", 1.5e12, 100, std::nullopt},
        {"2^63", json::parse("9223372036854775808"), 100, std::nullopt},
        {"null", nullptr, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        const json p{{"simulate_seed", c.value}, {"captured_at_ms_a", c.value}};
        EXPECT_EQ(seed_member(p, "simulate_seed"), c.seed) << c.what;
        // No path is given here, so the capture time must be read whether or not its cloud is
        // present.
        EXPECT_EQ(dual_frame_from_params(p, "cloud_path_a", "captured_at_ms_a").captured_at_ms,
                  c.time)
            << c.what;
    }
    EXPECT_EQ(seed_member(json::object(), "capture_seed"), 100);
}

TEST(DimParams, CloudPathResolution) {
    using O = std::optional<std::string>;
    // The first path that is not blank wins. Blanks are ignored only for that test; the chosen
    // path comes back with its spaces.
    EXPECT_EQ(*resolve_cloud_path(O(" a.npy "), O("b.npy")), " a.npy ");
    EXPECT_EQ(*resolve_cloud_path(O("  "), O(" b.npy ")), " b.npy ");
    EXPECT_EQ(resolve_cloud_path(O{}, O("   ")).error(), kCloudSourceMissing);
    EXPECT_EQ(resolve_cloud_path(O{}, O{}).error(), kCloudSourceMissing);
}

TEST(DimParams, KnownBlock) {
    struct Case {
        const char* what;
        json known;
        std::optional<std::string> error;
    };
    // There are two errors: anything other than an array of three is a wrong shape, and three
    // members that are not all positive numbers are wrong values.
    const std::vector<Case> cases{
        {"as given, unsorted", {400, 300, 200.5}, std::nullopt},
        {"a text side", {"400", 300, 200}, kKnownValues},
        {"zero", {0, 300, 200}, kKnownValues},
        {"negative", {300, -5, 100}, kKnownValues},
        {"two", {300, 200}, kKnownShape},
        {"four", {1, 2, 3, 4}, kKnownShape},
        {"object", {{"l", 1}}, kKnownShape},
        {"text", "300x200x100", kKnownShape},
    };
    for (const auto& c : cases) {
        auto got = parse_known_mm(json{{"known_mm", c.known}});
        if (c.error) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            // The table has a single accepted row, so the expected block is written out here. Its
            // sides stay in the order given, not sorted by length.
            EXPECT_EQ(*got, (dimensioning::BlockMm{400, 300, 200.5}));
        }
    }
}

TEST(DimParams, DualCalibrationChecksInOrder) {
    const json clouds = {"c.npy", "d1.npy", "d2.npy"};
    // Gives parameters that pass every check, so each case fails only through the member it
    // replaces. The replacement is for a whole top-level member: a new "marks" drops all three old
    // ones.
    auto base = [&](json extra) {
        json p{{"clouds_a", clouds}, {"clouds_b", clouds}, {"marks", {{0, 0}, {1, 0}, {0, 1}}}};
        p.update(extra);
        return p;
    };
    const std::string marks_pair = "marks 每处须为 [x, y] 两个数（米）";
    const std::string marks_finite = "marks 坐标须为有限数";
    struct Case {
        const char* what;
        json params;
        std::string error;  // empty: accepted
    };
    // Each mark is checked completely before the next one. With three numbers in the second mark
    // and a text in the third, the count is reported; with the text in the first mark, the text
    // is. A known_mm that is no array counts as not given, which matters only when a block cloud
    // is present. Paths are checked for type and number, so empty ones pass.
    const std::vector<Case> cases{
        {"three empty paths pass", base({{"clouds_a", {"", "", ""}}}), ""},
        {"two paths", base({{"clouds_a", {"a", "b"}}}),
         "clouds_a 须为标定板三处点云路径数组（中心＋两对角）"},
        {"a number among paths", base({{"clouds_b", {"a", 2, "c"}}}),
         "clouds_b 须为标定板三处点云路径数组（中心＋两对角）"},
        {"null params", nullptr, "clouds_a 须为标定板三处点云路径数组（中心＋两对角）"},
        {"marks two", base({{"marks", {{0, 0}, {1, 0}}}}),
         "marks 须为三处工位标记坐标数组 [[x, y], ...]（米）"},
        {"count at 2 after 1 passed", base({{"marks", {{0, 0}, {1, 2, 3}, {"x", 1}}}}), marks_pair},
        {"text at 1 before count at 2", base({{"marks", {{"x", 1}, {1, 2, 3}, {0, 0}}}}),
         marks_finite},
        {"known two", base({{"known_mm", {300, 200}}}),
         "known_mm 须为标定块三边数组 [L, W, H]（毫米）"},
        {"known zero", base({{"known_mm", {300, 0, 100}}}), "known_mm 三边须为有限正数"},
        {"known text side", base({{"known_mm", {300, "200", 100}}}), "known_mm 三边须为有限正数"},
        {"known a text with a block", base({{"known_mm", "300x200x100"}, {"cloud_block_a", "b"}}),
         "给了标定块点云（cloud_block_a/b）须同时给 known_mm"},
        {"known without any cloud", base({{"known_mm", {300, 200, 100}}}), ""},
        {"only one trial cloud", base({{"cloud_trial_a", "t"}}), ""},
    };
    for (const auto& c : cases) {
        auto got = dual_calibration_params(c.params);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        }
    }
    // The sides are also kept as the JSON that was sent: 200.0 must stay a fraction and not come
    // back as 200.
    auto kept = dual_calibration_params(base({{"known_mm", {300, 200.0, 100}}}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->known_mm_given.dump(), "[300,200.0,100]");
}

}  // namespace
}  // namespace plenwarth
