/*
 * Runs the sidecar to fit a camera's scale or to measure a known block, and turns the answers into
 * JSON outcomes. A dual trial first measures with both clouds fused and judges each side; when
 * that passes, run_dual_trial_full measures each cloud alone and add_single_comparison may still
 * overturn the verdict. Failed commands in the calibration and the dual trial travel as errors,
 * while a measurement the sidecar rejected is a normal outcome with a false verdict. The
 * coroutines hold the configuration by reference, so it has to outlive the await.
 */
#include "dimensioning/sidecar_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/json_access.hpp"
#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_results.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_commands.hpp"

namespace plenwarth::dimensioning {
namespace {

using json_access::finite_or_null;

// Puts the sides in rank order, so that measured and known sides can be compared whichever way the
// block lay: {200, 300, 100} becomes {300, 200, 100}.
BlockMm largest_first(BlockMm v) {
    std::sort(v.begin(), v.end(), std::greater<>());
    return v;
}

// The verdict key is passed in because calibrations answer "calibrated" and trials "trial_passed".
// A missing reason is reported as the code "" and gets whatever text reject_message has for it.
nlohmann::json rejection(const std::optional<std::string>& reason, const char* verdict_key) {
    const std::string code = reason.value_or("");
    return {
        {verdict_key, false}, {"reject_reason", code}, {"reject_message", reject_message(code)}};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> run_calibration(const HubConfig& config,
                                                               std::string cloud_path,
                                                               BlockMm known_mm, bool check_only,
                                                               SidecarRunOptions opts) {
    const DimensioningSection& section = config.dimensioning;
    // The sides go out in the caller's order, not sorted by size.
    const std::string known =
        arg_number(known_mm[0]) + "x" + arg_number(known_mm[1]) + "x" + arg_number(known_mm[2]);
    std::vector<std::string> args{"calibrate",
                                  "--cloud",
                                  std::move(cloud_path),
                                  "--known",
                                  known,
                                  "--threshold",
                                  arg_number(section.confidence_threshold)};
    auto answer = co_await run_sidecar(section, std::move(args), opts);
    if (!answer) co_return fail(answer.error());
    auto cal = SidecarCalibration::deserialize(*answer);
    if (!cal) co_return fail("标定结果形状不符：" + cal.error());
    if (!cal->ok) co_return rejection(cal->reject_reason, "calibrated");
    // A missing after-fit error counts as the largest double, so that it fails any ordinary
    // tolerance instead of passing as a perfect fit. A NaN error fails too, since the comparison
    // below is then false.
    const double after = cal->max_err_after_mm.value_or(std::numeric_limits<double>::max());
    const bool within = after <= section.drift_tolerance_mm;
    // With a tolerance of 5 and an after-fit error of 3.2, "drift_within_tolerance" is true in
    // both modes, but "calibrated" is true only outside check_only. Readers of a check should
    // therefore look at the former.
    co_return nlohmann::json{{"calibrated", within && !check_only},
                             {"check_only", check_only},
                             {"scale", finite_or_null(cal->scale)},
                             {"max_err_before_mm", finite_or_null(cal->max_err_before_mm)},
                             {"max_err_after_mm", finite_or_null(cal->max_err_after_mm)},
                             {"drift_within_tolerance", within},
                             {"known_mm", known_mm}};
}

boost::asio::awaitable<std::optional<BlockMm>> run_single_trial(const HubConfig& config,
                                                                std::string cloud_path,
                                                                BlockMm known_mm, bool camera_b,
                                                                SidecarRunOptions opts) {
    const DimensioningSection& section = config.dimensioning;
    // The scale has to belong to the camera that took the cloud, so camera_b must match
    // cloud_path; nothing here can detect a mix-up.
    const double scale = camera_b ? section.calibration_b.scale : section.calibration.scale;
    auto m = co_await sidecar_measure_scaled(section, std::move(cloud_path), std::nullopt, 0, scale,
                                             opts);
    // Command failures, rejections and missing sides all collapse into an empty result, and the
    // message is dropped. The caller sees just that no comparison value exists.
    if (!m || !m->ok || !m->length_mm || !m->width_mm || !m->height_mm) co_return std::nullopt;
    const BlockMm measured = largest_first({*m->length_mm, *m->width_mm, *m->height_mm});
    const BlockMm known = largest_first(known_mm);
    BlockMm errors{};
    // Measured sides of 198, 305 and 102 against a 300x200x100 block are ranked 305, 198, 102 and
    // give errors of 5, 2 and 2.
    for (std::size_t i = 0; i < 3; ++i) errors[i] = std::abs(measured[i] - known[i]);
    co_return errors;
}

nlohmann::json dual_trial_outcome(const SidecarMeasurement& m, const BlockMm& known_mm) {
    if (!m.ok) return rejection(m.reject_reason, "trial_passed");
    // A missing side becomes 0 and sorts behind the measured ones. Sides of 305 and 198 alone,
    // against 300x200x100, give errors of 5, 2 and 100, and the last one fails the trial.
    const BlockMm measured =
        largest_first({m.length_mm.value_or(0), m.width_mm.value_or(0), m.height_mm.value_or(0)});
    const BlockMm known = largest_first(known_mm);
    BlockMm errors{}, tolerances{};
    bool passed = true;
    // A 300 mm side has a 3% share of 9 mm, so the 10 mm floor applies; a 1000 mm side gets 30 mm.
    // An error equal to the tolerance passes. The floor has to stay the first argument of
    // std::max, which returns its first argument when the second is NaN.
    for (std::size_t i = 0; i < 3; ++i) {
        errors[i] = std::abs(measured[i] - known[i]);
        // A not-a-number product gives the floor; a not-a-number error fails.
        tolerances[i] = std::max(kTrialToleranceFloorMm, known[i] * kTrialToleranceShare);
        if (!(tolerances[i] >= errors[i])) passed = false;
    }
    // Measured and known sides are reported in rank order, so that index i means the same side in
    // all four arrays.
    return {{"trial_passed", passed},      {"measured_mm", measured},
            {"known_mm", known},           {"errors_mm", errors},
            {"tolerances_mm", tolerances}, {"confidence", finite_or_null(m.confidence)}};
}

boost::asio::awaitable<Result<nlohmann::json>> run_dual_trial(
    const HubConfig& config, std::string cloud_a, std::string cloud_b, BlockMm known_mm,
    std::optional<nlohmann::json> extrinsics, SidecarRunOptions opts) {
    const DimensioningSection& section = config.dimensioning;
    // One await per statement: g++ 12 destroys the result of a conditional
    // expression holding two awaits twice.
    Result<SidecarMeasurement> m = fail("");
    // The empty failure above is a placeholder that either branch overwrites.
    if (extrinsics) {
        m = co_await sidecar_measure_dual_with_ext(section, std::move(cloud_a), std::move(cloud_b),
                                                   std::move(*extrinsics), opts);
    } else {
        m = co_await sidecar_measure_dual(section, std::move(cloud_a), std::move(cloud_b), opts);
    }
    if (!m) co_return fail(m.error());
    co_return dual_trial_outcome(*m, known_mm);
}

void add_single_comparison(nlohmann::json& outcome, const std::optional<BlockMm>& single_a,
                           const std::optional<BlockMm>& single_b) {
    // The fused errors are read back from the outcome's JSON. A missing or non-array "errors_mm"
    // leaves the list empty, and entries that are not numbers are skipped, which would shift the
    // ranks of those after them.
    std::vector<double> fused;
    if (auto it = outcome.find("errors_mm"); it != outcome.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_number()) fused.push_back(e.get<double>());
    auto as_list = [](const std::optional<BlockMm>& v) -> std::optional<std::vector<double>> {
        if (!v) return std::nullopt;
        return std::vector<double>(v->begin(), v->end());
    };
    const bool fine = fusion_not_worse_than_singles(fused, as_list(single_a), as_list(single_b));
    // A single trial without a result is written as null, so both keys are present either way.
    outcome["single_errors_a_mm"] = single_a ? nlohmann::json(*single_a) : nlohmann::json(nullptr);
    outcome["single_errors_b_mm"] = single_b ? nlohmann::json(*single_b) : nlohmann::json(nullptr);
    outcome["fusion_not_worse_than_singles"] = fine;
    // Reverses the pass that the tolerance check gave. The measured values and errors stay in the
    // outcome beside the new reason.
    if (!fine) {
        outcome["trial_passed"] = false;
        outcome["trial_fail_reason"] = kFusionWorse;
        outcome["reject_message"] =
            "融合试测比单机试测还差——对位质量不合格，请重做「双机对位」步后重试";
    }
}

boost::asio::awaitable<Result<nlohmann::json>> run_dual_trial_full(
    const HubConfig& config, std::string cloud_a, std::string cloud_b, BlockMm known_mm,
    std::optional<nlohmann::json> extrinsics, SidecarRunOptions opts) {
    // The cloud paths are copied here because the single trials below need them again; the
    // extrinsics can be moved, as a single camera does not use them.
    auto outcome =
        co_await run_dual_trial(config, cloud_a, cloud_b, known_mm, std::move(extrinsics), opts);
    if (!outcome) co_return outcome;
    const auto passed = outcome->find("trial_passed");
    // A trial that did not pass is returned as it is, which saves two sidecar runs and keeps its
    // own reject reason.
    if (passed == outcome->end() || !passed->is_boolean() || !passed->get<bool>())
        co_return outcome;
    auto single_a = co_await run_single_trial(config, std::move(cloud_a), known_mm, false, opts);
    auto single_b = co_await run_single_trial(config, std::move(cloud_b), known_mm, true, opts);
    add_single_comparison(*outcome, single_a, single_b);
    co_return outcome;
}

}  // namespace plenwarth::dimensioning
