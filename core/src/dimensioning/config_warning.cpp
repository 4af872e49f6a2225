/*
 * Finds the first setting that makes the section unusable and, separately, decides whether
 * high-precision measuring is unlocked. config_warning runs the checks common to every mode and
 * then only those of the selected mode, stopping at the first text. hiprec_measure_gate looks at
 * the acceptance record alone, so a section without a warning can still be locked. An empty
 * optional means no objection in both.
 */
#include "dimensioning/config_warning.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {

namespace {

// An exact match, so "Single" or "single " is not accepted for "single".
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

// An absent array has no fault; the array type already fixes the number of elements.
template <std::size_t N>
bool any_not_finite(const std::optional<std::array<double, N>>& v) {
    return v && std::any_of(v->begin(), v->end(), [](double x) { return !std::isfinite(x); });
}

bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

// The order of the checks decides which text the operator sees when several settings are wrong, so
// moving one changes the outcome.
std::optional<std::string> every_mode(const DimensioningSection& s) {
    // Written as the negation of the allowed range so that NaN, for which every comparison is
    // false, is refused. The drift, residual and ROI checks use the same form.
    if (!(s.confidence_threshold > 0.0 && s.confidence_threshold <= 1.0))
        return "量方配置有误：confidence_threshold 须在 (0, 1] 之间，请检查 [dimensioning] 配置";
    if (s.valid_days <= 0)
        return "量方配置有误：valid_days（标定有效期）须为正数，请检查 [dimensioning] 配置";
    if (s.due_warn_days < 0)
        return "量方配置有误：due_warn_days 不得为负数，请检查 [dimensioning] 配置";
    if (s.pallet_length_mm <= 0 || s.pallet_width_mm <= 0)
        return "量方配置有误：托盘规格 pallet_length_mm / pallet_width_mm 须为正数，请检查 "
               "[dimensioning] 配置";
    if (!(s.drift_tolerance_mm > 0.0))
        return "量方配置有误：drift_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
    // No limit is expressed by leaving the value out; 0 passes this check as a limit.
    if (s.height_limit_mm && *s.height_limit_mm < 0)
        return "量方配置有误：height_limit_mm 不得为负数（不设＝不限高），请检查 [dimensioning] "
               "配置";
    // config_warning compares the mode with single words after this, so an unknown mode has to be
    // caught here or it would end without a warning.
    if (!one_of(s.camera_mode, {"single", "dual_diag", "hiprec"}))
        return "量方配置有误：camera_mode 须为 single / dual_diag / hiprec 之一，请检查 "
               "[dimensioning] "
               "配置";
    if (s.scene_type && !one_of(*s.scene_type, {"packing_station", "dock", "wrapping"}))
        return "量方配置有误：scene_type 须为 packing_station（打包台）/ dock（月台）/ "
               "wrapping（缠绕机）之一，请检查 [dimensioning] 配置";
    if (any_not_finite(s.capture_mount))
        return "量方配置有误：capture_mount 须为 9 个有限数（3x3 行主序），请检查 [dimensioning] "
               "配置";
    return std::nullopt;
}

std::optional<std::string> hiprec_mode(const DimensioningSection& s) {
    const auto& h = s.hiprec;
    if (!one_of(h.adapter, {"zivid", "photoneo", "gocator"}))
        return "量方配置有误：高精度档 hiprec.adapter 须为 zivid / photoneo / gocator "
               "之一，请检查 [dimensioning.hiprec] 配置";
    // "pending" and "failed" are well-formed settings and give no warning; it is
    // hiprec_measure_gate that holds back measuring for them.
    if (!one_of(h.acceptance.status, {"pending", "passed", "failed"}))
        return "量方配置有误：hiprec.acceptance.status 须为 pending / passed / failed "
               "之一，请检查 [dimensioning.hiprec] 配置";
    if (any_not_finite(h.rotation))
        return "量方配置有误：hiprec.rotation 须为 9 个有限数（3x3 行主序），请检查 "
               "[dimensioning.hiprec] 配置";
    if (any_not_finite(h.translation))
        return "量方配置有误：hiprec.translation 须为 3 个有限数（米），请检查 "
               "[dimensioning.hiprec] 配置";
    return std::nullopt;
}

std::optional<std::string> dual_mode(const DimensioningSection& s) {
    if (!one_of(s.primary_camera, {"a", "b"}))
        return "量方配置有误：primary_camera 须为 a 或 b，请检查 [dimensioning] 配置";
    if (!(s.dual_residual_tolerance_mm > 0.0))
        return "量方配置有误：dual_residual_tolerance_mm 须为正数，请检查 [dimensioning] 配置";
    // Both halves must be above zero when the region is given; {0.6, 0.0} is refused, and an
    // absent region passes.
    if (s.roi_half_m && !((*s.roi_half_m)[0] > 0.0 && (*s.roi_half_m)[1] > 0.0))
        return "量方配置有误：roi_half_m 两幅须为正数（米），请检查 [dimensioning] 配置";
    return std::nullopt;
}

}  // namespace

// Settings of a mode that is not selected are not judged: a wrong `hiprec.adapter` goes unreported
// while the mode is "single".
std::optional<std::string> config_warning(const DimensioningSection& section) {
    if (auto w = every_mode(section)) return w;
    if (section.camera_mode == "hiprec") return hiprec_mode(section);
    if (section.camera_mode == "dual_diag") return dual_mode(section);
    return std::nullopt;
}

std::optional<std::string> hiprec_measure_gate(const DimensioningSection& section) {
    if (section.camera_mode != "hiprec") return std::nullopt;
    const auto& a = section.hiprec.acceptance;
    if (a.status == "passed") {
        // The gaps are all collected rather than stopping at the first, so the operator can
        // complete the record in one go. Without a time and a person, the text names both, joined
        // by "、".
        std::vector<std::string_view> missing;
        if (blank(a.checked_at)) missing.emplace_back("验收时间 checked_at");
        if (blank(a.checked_by)) missing.emplace_back("验收执行人 checked_by");
        // Infinity and NaN count as not recorded, while 0.0 is a recorded value.
        if (!a.max_err_mm || !std::isfinite(*a.max_err_mm))
            missing.emplace_back("标准件比对最大误差 max_err_mm");
        if (missing.empty()) return std::nullopt;
        std::string joined;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) joined += "、";
            joined += missing[i];
        }
        return "高精度量方台的验收记录不完整（缺" + joined +
               "），计量未启用：请把首客现场验收结果如实留档到工位配置 hiprec.acceptance 后再测量";
    }
    if (a.status == "failed")
        return "高精度量方台的首客现场验收未通过，计量已锁定：请按验收记录排查安装与标定，"
               "重新验收通过后再启用测量";
    // Reached for "pending" and for any word other than "passed" or "failed", so an unknown status
    // keeps measuring locked.
    return "高精度量方台尚未完成首客现场验收（标准件比对通过后才启用计量）：请先完成现场验收，"
           "并把结果记入工位配置 hiprec.acceptance";
}

}  // namespace plenwarth::dimensioning
