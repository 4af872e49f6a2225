// The dual route choice, the reject texts and the API base rule.
#include <gtest/gtest.h>

#include <chrono>

#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/dual_flow.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth::dimensioning {
namespace {

using K = DualRoute::Kind;
// A fixed time keeps the ages computed below independent of the clock. The result is dereferenced
// unchecked, so the text must stay a readable time.
const UtcTime kNow = *parse_rfc3339("2025-06-01T12:00:00Z");

TEST(DualRoute, ChoiceTable) {
    struct Row {
        bool cal_a, cal_b, aligned;
        const char* primary;
        bool frame_a, frame_b;
        DualRoute want;
    };
    // Calibration decides first. With one good calibration that camera alone is used, and without
    // its frame the route is blocked even if the other camera has one. With both calibrated and
    // aligned, two frames fuse and a single frame degrades to its camera whatever the primary is.
    // Without alignment the primary is used, or the other camera when the primary's frame is
    // missing. A primary of "B" is treated as "a", since case counts.
    const Row rows[] = {
        {false, false, true, "a", true, true, {K::Blocked, "", "calibration_not_valid"}},
        {true, false, true, "a", true, true, {K::Degraded, "a", "peer_calibration_not_valid"}},
        {true, false, true, "a", false, true, {K::Blocked, "", "no_usable_frame"}},
        {false, true, false, "a", false, true, {K::Degraded, "b", "peer_calibration_not_valid"}},
        {true, true, true, "a", true, true, {K::Fused, "", ""}},
        {true, true, true, "b", false, true, {K::Degraded, "b", "peer_camera_missing"}},
        {true, true, true, "b", true, false, {K::Degraded, "a", "peer_camera_missing"}},
        {true, true, true, "a", false, false, {K::Blocked, "", "no_frames"}},
        {true, true, false, "a", true, true, {K::Degraded, "a", "alignment_not_valid"}},
        {true, true, false, "b", true, true, {K::Degraded, "b", "alignment_not_valid"}},
        {true, true, false, "B", true, true, {K::Degraded, "a", "alignment_not_valid"}},
        {true, true, false, "b", true, false, {K::Degraded, "a", "primary_frame_missing"}},
        {true, true, false, "a", false, true, {K::Degraded, "b", "primary_frame_missing"}},
        {true, true, false, "a", false, false, {K::Blocked, "", "no_usable_frame"}},
    };
    // The alignment is dated a day after both calibrations, so it is newer than what it builds on;
    // the calibrations are 48 hours old at kNow.
    const std::string recent = format_rfc3339_offset(kNow - std::chrono::hours(24));
    const std::string before = format_rfc3339_offset(kNow - std::chrono::hours(48));
    for (const auto& r : rows) {
        DimensioningSection s;
        s.primary_camera = r.primary;
        // Pointers are needed so that the writes reach s and not copies. Both cameras get the same
        // date, which leaves the scale, 1.0 or 0.0, as the only thing that makes a calibration
        // good or bad.
        for (auto [cal, good] : {std::pair{&s.calibration, r.cal_a}, {&s.calibration_b, r.cal_b}}) {
            cal->scale = good ? 1.0 : 0.0;
            cal->calibrated_at = before;
        }
        auto& a = s.dual_alignment;
        a.rotation_ba = a.rotation_station = std::array<double, 9>{};
        a.translation_ba = a.translation_station = std::array<double, 3>{};
        a.residual_mm = 1.0;
        // The matrices and the residual are filled in for every row. An unaligned row differs in
        // its date alone, where "no" cannot be read as a time.
        a.aligned_at = r.aligned ? recent : "no";
        EXPECT_EQ(dual_route(s, kNow, r.frame_a, r.frame_b), r.want)
            << r.cal_a << r.cal_b << r.aligned << r.primary << r.frame_a << r.frame_b;
    }
}

TEST(RejectMessage, CodesMatchExactly) {
    EXPECT_EQ(reject_message("too_few_points"),
              "点云太少，未能测出——请确认物品已放进测量区，表面不要全透明或全黑");
    EXPECT_EQ(reject_message("alignment_not_valid"), "双机对位已失效——请先重新对位再测");
    EXPECT_EQ(reject_message("insufficient_surface_returns"),
              "表面回波不足，未能测出——深色吸光表面请换个角度，或垫浅色板再测");
    // Codes are compared as whole strings, so a capital or a trailing space already leads to the
    // general text. So does peer_camera_missing, a real reason in the route table that has no text
    // of its own.
    for (const char* other : {"", "Too_few_points", "too_few_points ", "peer_camera_missing"})
        EXPECT_EQ(reject_message(other), "未能测出，请调整摆放后重测") << other;
}

TEST(ApiBase, DimensioningFirstThenCloud) {
    struct Row {
        std::optional<std::string> dim, cloud, want;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt}, {" https://d/ ", "https://c", " https://d/ "},
        {"  \t", "https://c", "https://c"},         {"", " \n", std::nullopt},
        {std::nullopt, "https://c", "https://c"},
    };
    for (const auto& r : rows) {
        HubConfig c;
        c.dimensioning.api_base = r.dim;
        c.cloud.api_base = r.cloud;
        EXPECT_EQ(api_base_of(c), r.want) << r.dim.value_or("-") << "|" << r.cloud.value_or("-");
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning
