// The board alignment against the measuring sidecar stand-in: its command
// line, a real fit of clouds seen from a shifted camera, and the summary of
// scripted answers (tolerance edges, bare answers, refusals, faults).
#include "dimensioning/dual_alignment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dimensioning/measurement_record.hpp"
#include "sidecar_fixture.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run;

class DualAlignmentTest : public testing::SidecarFixture {
protected:
    // section_ belongs to the base class, which is fully constructed by the time this body copies
    // it into the config.
    DualAlignmentTest() { config_.dimensioning = section_; }

    // Three board positions seen by camera A, and by camera B from `shift`.
    void write_boards(const sidecar_standin::Vec3& shift) {
        // The scene's last dimension grows 20, 30, 40, so no two positions share a cloud. Indexes
        // start at 0 here but at 1 on the command line: a_[0] goes out as --cloud-a1.
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string scene = "box:500x400x" + std::to_string(20 + 10 * i);
            a_[i] = sidecar_.write_cloud("a" + std::to_string(i) + ".npy", scene, 5).string();
            // Same scene and same third argument as A, with an identity rotation, so the shift is
            // all that tells a pair apart.
            b_[i] = sidecar_
                        .write_cloud("b" + std::to_string(i) + ".npy", scene, 5,
                                     sidecar_standin::kIdentity, shift)
                        .string();
        }
    }

    HubConfig config_;
    BoardClouds a_, b_;
    // Fractions, a negative and whole numbers, so the command line check also pins number
    // formatting: {1, 0} must go out as "1,0".
    BoardMarks marks_{{{0.5, -0.25}, {1, 0}, {0.1, 2.75}}};
};

TEST_F(DualAlignmentTest, FitsAShiftedCameraAndPassesTheMarks) {
    write_boards({0.1, -0.05, 0});
    auto got = run(run_dual_alignment(config_, a_, b_, marks_));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["aligned"], true);
    EXPECT_EQ((*got)["residual_within_tolerance"], true);
    EXPECT_TRUE((*got)["reject_message"].is_null());
    EXPECT_LT((*got)["residual_mm"].get<double>(), 0.01);
    // The fitted translation is the negative of the shift given to camera B: 0.1 comes back as
    // -0.1, and -0.05 as 0.05.
    EXPECT_NEAR((*got)["translation_ba"][0].get<double>(), -0.1, 1e-9);
    EXPECT_NEAR((*got)["translation_ba"][1].get<double>(), 0.05, 1e-9);
    // Compared without a margin; json treats the integer 1 and the double 1.0 as equal.
    EXPECT_EQ((*got)["rotation_ba_flat"], json({1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ((*got)["extrinsics"]["rotation_ba"], json({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ((*got)["extrinsics"]["translation_ba"], (*got)["translation_ba"]);
    const auto calls = sidecar_.call_args();
    // One sidecar run covers all three positions.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "calibrate-dual", "--cloud-a1", a_[0], "--cloud-b1", b_[0], "--pos1",
                            "0.5,-0.25", "--cloud-a2", a_[1], "--cloud-b2", b_[1], "--pos2", "1,0",
                            "--cloud-a3", a_[2], "--cloud-b3", b_[2], "--pos3", "0.1,2.75"}));
}

TEST_F(DualAlignmentTest, ScriptedAnswersBecomeSummaries) {
    // The text for an empty reason, which both refusal rows expect, whether the reason is absent
    // or null.
    const std::string general = reject_message("");
    struct Case {
        const char* what;
        json answer;
        json expected;  // members checked
    };
    // The first two rows pin the limit as inclusive and tested before rounding: 10.0 passes, while
    // 10.04 fails although its message shows 10.0mm.
    const std::vector<Case> cases{
        {"residual equal to the tolerance",
         {{"ok", true}, {"residual_mm", 10.0}},
         {{"aligned", true}, {"residual_within_tolerance", true}, {"reject_message", nullptr}}},
        {"residual just above",
         {{"ok", true}, {"residual_mm", 10.04}, {"per_position_err_mm", {1, 2, 10.04}}},
         {{"aligned", false},
          {"per_position_err_mm", {1, 2, 10.04}},
          {"reject_message",
           "对位残差 10.0mm 超过容差 10.0mm——请检查标定板摆放与摄像头固定后重做对位"}}},
        {"only ok",
         {{"ok", true}},
         {{"aligned", false},
          {"residual_mm", nullptr},
          {"rotation_ba_flat", nullptr},
          {"translation_station", nullptr},
          {"board_height_m", nullptr},
          {"extrinsics",
           {{"rotation_ba", nullptr},
            {"translation_ba", nullptr},
            {"rotation_station", nullptr},
            {"translation_station", nullptr}}}}},
        {"refused without a reason",
         {{"ok", false}},
         {{"aligned", false}, {"reject_reason", ""}, {"reject_message", general}}},
        {"refused with nulls",
         {{"ok", false}, {"reject_reason", nullptr}, {"residual_mm", 1}},
         {{"aligned", false}, {"reject_reason", ""}, {"reject_message", general}}},
        {"two-row rotation flattened as given",
         {{"ok", true}, {"residual_mm", 1}, {"rotation_station", {{1, 2}, {3}}}},
         {{"aligned", true}, {"rotation_station_flat", {1, 2, 3}}}},
    };
    // Written once without a shift, since the canned stdout decides each result, not the clouds.
    write_boards({0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sidecar_.set_faults({{"canned", {{"stdout", c.answer.dump() + "\n"}}}});
        auto got = run(run_dual_alignment(config_, a_, b_, marks_));
        ASSERT_TRUE(got) << got.error();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*got)[key], value) << key;
        if (!c.answer["ok"].get<bool>()) {
            // The three members compared above are the whole refusal, so the residual_mm of 1 in
            // the row with nulls must not be passed on.
            EXPECT_EQ(got->size(), 3u);
        }
        // Picks the row holding only ok true; the refusal without a reason also has one member,
        // but its ok is false.
        if (c.answer.size() == 1 && c.answer["ok"] == true) {
            // No residual: the largest finite double, written out in full.
            const std::string msg = (*got)["reject_message"];
            // The largest double is about 1.7976931348623157e308, so fixed notation starts with
            // these digits and an exponent would show up as an 'e'.
            EXPECT_TRUE(msg.starts_with("对位残差 17976931348623157")) << msg;
            EXPECT_TRUE(
                msg.ends_with(".0mm 超过容差 10.0mm——请检查标定板摆放与摄像头固定后重做对位"))
                << msg;
            EXPECT_EQ(msg.find('e'), std::string::npos) << msg;
        }
    }
}

TEST_F(DualAlignmentTest, FaultsAreErrors) {
    write_boards({0, 0, 0});
    struct Case {
        const char* what;
        json faults;
        std::string prefix;  // of the error text
    };
    // The first two rows are valid JSON of the wrong shape; the last two fail before there is an
    // answer whose shape could be checked.
    const std::vector<Case> cases{
        {"no ok", {{"canned", {{"stdout", R"({"residual_mm": 1})"}}}}, "对位结果形状不符："},
        {"wrong type",
         {{"canned", {{"stdout", R"({"ok": true, "residual_mm": "1"})"}}}},
         "对位结果形状不符："},
        {"exit 1", {{"canned", {{"stdout", ""}, {"stderr", "boom"}, {"exit", 1}}}}, ""},
        {"not JSON", {{"garbage", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sidecar_.set_faults(c.faults);
        auto got = run(run_dual_alignment(config_, a_, b_, marks_));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with(c.prefix)) << got.error();
        // An empty prefix matches any text, so these rows need this check to show that the error
        // is not a shape mismatch.
        if (c.prefix.empty()) {
            EXPECT_FALSE(got.error().starts_with("对位结果形状不符"));
        }
    }
    // A hang ends at the run's limit.
    sidecar_.set_faults({{"hang", true}});
    // The short limit ends the hanging run after 300 ms; only the failure is checked, not its
    // text.
    SidecarRunOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    auto hung = run(run_dual_alignment(config_, a_, b_, marks_, quick));
    ASSERT_FALSE(hung);
}

}  // namespace
}  // namespace plenwarth::dimensioning
