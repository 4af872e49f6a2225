// The first fault of the [dimensioning] section and the high-precision gate.
#include "dimensioning/config_warning.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Edit = std::function<void(DimensioningSection&)>;

// Sets a known adapter so that "hiprec" starts out without a fault; its default would otherwise
// have to be corrected in every such row. The edits run afterwards and can replace it.
DimensioningSection mode(const char* m) {
    DimensioningSection s;
    s.camera_mode = m;
    s.hiprec.adapter = "zivid";
    return s;
}

TEST(ConfigWarning, FirstFaultAndItsText) {
    struct Row {
        const char* mode;
        Edit edit;
        // Empty means that no fault is reported.
        std::optional<std::string> want;
    };
    // The two endings name different config sections, so a row also checks that the operator is
    // sent to the right one.
    const std::string dim = "，请检查 [dimensioning] 配置";
    const std::string hip = "，请检查 [dimensioning.hiprec] 配置";
    const std::string conf = "量方配置有误：confidence_threshold 须在 (0, 1] 之间" + dim;
    const std::string mount = "量方配置有误：capture_mount 须为 9 个有限数（3x3 行主序）" + dim;
    // Fixed order decides which fault is reported. Limits differ by setting: confidence must be
    // above 0 and at most 1, valid_days must be positive, while due_warn_days and height_limit_mm
    // may be 0. A NaN is a fault wherever it is tried. Names are matched exactly, without trimming
    // or folding case, and "ab" is refused as a primary camera although it contains both valid
    // letters.
    const Row rows[] = {
        {"single", [](auto&) {}, std::nullopt},
        {"single", [](auto& s) { s.confidence_threshold = 0; }, conf},
        {"single", [](auto& s) { s.confidence_threshold = 1.0000001; }, conf},
        {"single", [](auto& s) { s.confidence_threshold = kNaN; }, conf},
        {"single", [](auto& s) { s.confidence_threshold = 1.0; }, std::nullopt},
        {"single",
         [](auto& s) {
             // Two faults at once: the text must be the one about confidence, which is looked at
             // before valid_days.
             s.confidence_threshold = 0;
             s.valid_days = 0;
         },
         conf},
        {"single", [](auto& s) { s.valid_days = 0; },
         "量方配置有误：valid_days（标定有效期）须为正数" + dim},
        {"single", [](auto& s) { s.due_warn_days = -1; },
         "量方配置有误：due_warn_days 不得为负数" + dim},
        {"single", [](auto& s) { s.due_warn_days = 0; }, std::nullopt},
        {"single", [](auto& s) { s.pallet_width_mm = 0; },
         "量方配置有误：托盘规格 pallet_length_mm / pallet_width_mm 须为正数" + dim},
        {"single", [](auto& s) { s.drift_tolerance_mm = kNaN; },
         "量方配置有误：drift_tolerance_mm 须为正数" + dim},
        {"single", [](auto& s) { s.height_limit_mm = -1; },
         "量方配置有误：height_limit_mm 不得为负数（不设＝不限高）" + dim},
        {"single", [](auto& s) { s.height_limit_mm = 0; }, std::nullopt},
        {"Single", [](auto&) {},
         "量方配置有误：camera_mode 须为 single / dual_diag / hiprec 之一" + dim},
        {" single", [](auto&) {},
         "量方配置有误：camera_mode 须为 single / dual_diag / hiprec 之一" + dim},
        {"single", [](auto& s) { s.scene_type = "Dock"; },
         "量方配置有误：scene_type 须为 packing_station（打包台）/ dock（月台）/ "
         "wrapping（缠绕机）之一" +
             dim},
        {"single", [](auto& s) { s.scene_type = "wrapping"; }, std::nullopt},
        {"hiprec",
         [](auto& s) { s.capture_mount = std::array<double, 9>{1, 0, 0, 0, kNaN, 0, 0, 0, 1}; },
         mount},
        // Settings of other modes are not looked at.
        {"single",
         [](auto& s) {
             // Each of these would be reported in its own mode, the adapter under hiprec and the
             // other two under dual_diag, as the rows below show. Under single they must stay
             // silent, so settings left from another mode do not block it.
             s.hiprec.adapter = "other";
             s.primary_camera = "c";
             s.dual_residual_tolerance_mm = 0;
         },
         std::nullopt},
        {"hiprec", [](auto& s) { s.hiprec.adapter = "Zivid"; },
         "量方配置有误：高精度档 hiprec.adapter 须为 zivid / photoneo / gocator 之一" + hip},
        {"hiprec", [](auto& s) { s.hiprec.acceptance.status = "done"; },
         "量方配置有误：hiprec.acceptance.status 须为 pending / passed / failed 之一" + hip},
        {"hiprec",
         [](auto& s) { s.hiprec.rotation = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, kNaN}; },
         "量方配置有误：hiprec.rotation 须为 9 个有限数（3x3 行主序）" + hip},
        {"hiprec",
         [](auto& s) {
             // Infinity is refused like NaN, and one bad element out of three is enough.
             s.hiprec.translation =
                 std::array<double, 3>{0, std::numeric_limits<double>::infinity(), 0};
         },
         "量方配置有误：hiprec.translation 须为 3 个有限数（米）" + hip},
        {"hiprec", [](auto& s) { s.primary_camera = "c"; }, std::nullopt},
        {"dual_diag", [](auto& s) { s.primary_camera = "A"; },
         "量方配置有误：primary_camera 须为 a 或 b" + dim},
        {"dual_diag", [](auto& s) { s.primary_camera = "ab"; },
         "量方配置有误：primary_camera 须为 a 或 b" + dim},
        {"dual_diag", [](auto& s) { s.dual_residual_tolerance_mm = 0; },
         "量方配置有误：dual_residual_tolerance_mm 须为正数" + dim},
        {"dual_diag",
         [](auto& s) {
             // The first half-width is fine, so both elements have to be checked to find this
             // fault.
             s.roi_half_m = std::array<double, 2>{0.3, kNaN};
         },
         "量方配置有误：roi_half_m 两幅须为正数（米）" + dim},
        {"dual_diag",
         [](auto& s) {
             s.roi_half_m = std::array<double, 2>{0.3, 0.2};
         },
         std::nullopt},
        {"dual_diag", [](auto& s) { s.hiprec.adapter = ""; }, std::nullopt},
    };
    for (const auto& r : rows) {
        auto s = mode(r.mode);
        r.edit(s);
        EXPECT_EQ(config_warning(s), r.want) << r.mode << " → " << r.want.value_or("none");
    }
}

TEST(ConfigWarning, HighPrecisionGate) {
    // The missing items are listed between this head and the tail below, so the rows build their
    // expected text from the three pieces.
    const std::string incomplete_head = "高精度量方台的验收记录不完整（缺";
    const std::string incomplete_tail =
        "），计量未启用：请把首客现场验收结果如实留档到工位配置 hiprec.acceptance 后再测量";
    struct Row {
        const char* mode;
        Edit edit;
        std::optional<std::string> want;
    };
    // Returns an edit that marks the acceptance as passed. A null pointer leaves that field unset,
    // while err is always assigned, so nullopt clears it. The inner lambda captures by value
    // because it runs after passed() has returned.
    auto passed = [](const char* at, const char* by, std::optional<double> err) {
        return [=](DimensioningSection& s) {
            s.hiprec.acceptance.status = "passed";
            if (at) s.hiprec.acceptance.checked_at = at;
            if (by) s.hiprec.acceptance.checked_by = by;
            s.hiprec.acceptance.max_err_mm = err;
        };
    };
    // Expected for the default status and also for an unknown spelling such as "Passed". A status
    // that is not recognised therefore keeps measuring locked.
    const std::string pending =
        "高精度量方台尚未完成首客现场验收（标准件比对通过后才启用计量）：请先完成现场验收，"
        "并把结果记入工位配置 hiprec.acceptance";
    // A status of "passed" is not enough: time, person and largest error must all be present, and
    // the missing ones are listed in that order, joined by "、". A name of spaces and a NaN error
    // count as missing, but the time is not parsed, so "x" is accepted. Modes other than the exact
    // "hiprec" pass, even with a failed acceptance.
    const Row rows[] = {
        {"hiprec", passed("2025-05-01", "Li", 0.3), std::nullopt},
        {"hiprec", passed("2025-05-01", "   ", 0.3),
         incomplete_head + "验收执行人 checked_by" + incomplete_tail},
        {"hiprec", passed(nullptr, nullptr, std::nullopt),
         incomplete_head +
             "验收时间 checked_at、验收执行人 checked_by、标准件比对最大误差 max_err_mm" +
             incomplete_tail},
        {"hiprec", passed("x", "y", kNaN),
         incomplete_head + "标准件比对最大误差 max_err_mm" + incomplete_tail},
        {"hiprec", [](auto& s) { s.hiprec.acceptance.status = "failed"; },
         "高精度量方台的首客现场验收未通过，计量已锁定：请按验收记录排查安装与标定，"
         "重新验收通过后再启用测量"},
        {"hiprec", [](auto&) {}, pending},
        {"hiprec", [](auto& s) { s.hiprec.acceptance.status = "Passed"; }, pending},
        {"single", [](auto& s) { s.hiprec.acceptance.status = "failed"; }, std::nullopt},
        {"dual_diag", [](auto&) {}, std::nullopt},
        {"HIPREC", [](auto&) {}, std::nullopt},
    };
    for (const auto& r : rows) {
        auto s = mode(r.mode);
        r.edit(s);
        // An empty result lets the measurement go ahead; any text is the reason for refusing it.
        EXPECT_EQ(hiprec_measure_gate(s), r.want) << r.mode << " → " << r.want.value_or("none");
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning
