/*
 * Turns the JSON result of a calibration or alignment run into stored section values, judges a
 * fused trial against the single cameras, and builds the extrinsics object. Results pass through
 * small readers that turn a missing, mistyped or non-finite value into nullopt, so the apply
 * functions decide on optionals before they write. What apply_dual_alignment_result stores in the
 * section is what section_extrinsics_json later reads back, reshaped from flat arrays into rows.
 * The section is changed in memory here; saving it is up to the caller.
 */
#include "dimensioning/calibration_results.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json_access.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {

namespace {

constexpr const char* kAlignmentMissing = "双机对位未完成：请先完成标定向导的「双机对位」步再测";

using json_access::member;

// A null pointer stands for an absent member, so a lookup can be passed in without a check of its
// own.
std::optional<double> number(const nlohmann::json* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<double> finite_number(const nlohmann::json* v) {
    auto n = number(v);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

// All or nothing: a wrong length or a single element that is not a finite number rejects the whole
// array, so no partly filled matrix gets out.
template <std::size_t N>
std::optional<std::array<double, N>> finite_array(const nlohmann::json* v) {
    if (v == nullptr || !v->is_array() || v->size() != N) return std::nullopt;
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto n = finite_number(&(*v)[i]);
        if (!n) return std::nullopt;
        out[i] = *n;
    }
    return out;
}

// The flat array is row-major: row 1, column 2 is element 1 * 3 + 2 = 5.
nlohmann::json rows_of(const std::array<double, 9>& m) {
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t r = 0; r < 3; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (std::size_t c = 0; c < 3; ++c)
            row.push_back(json_access::finite_or_null(m[r * 3 + c]));
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json vector_of(const std::array<double, 3>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (double x : v) out.push_back(json_access::finite_or_null(x));
    return out;
}

}  // namespace

bool apply_calibration_result_to(CalibrationSection& calibration, const nlohmann::json& result,
                                 const std::string& at) {
    const auto err = finite_number(member(result, "max_err_after_mm"));
    if (!err) return false;
    // The check is recorded before `calibrated` is looked at. With {"max_err_after_mm": 1.5,
    // "calibrated": false} the last check becomes 1.5 at `at`, while the scale and its calibration
    // time stay as they were.
    calibration.last_check_at = at;
    calibration.last_check_err_mm = *err;
    const auto* calibrated = member(result, "calibrated");
    if (calibrated == nullptr || !calibrated->is_boolean() || !calibrated->get<bool>()) return true;
    const auto scale = finite_number(member(result, "scale"));
    // Still true for an unusable scale, because the check fields above have already changed and
    // need saving.
    if (!scale || !(*scale > 0.0)) return true;
    calibration.scale = *scale;
    calibration.calibrated_at = at;
    calibration.last_calibration_err_mm = *err;
    const auto* known = member(result, "known_mm");
    // A list of another length leaves the earlier block sides in place. ["x", 200, 300] is stored
    // as 0, 200, 300.
    if (known != nullptr && known->is_array() && known->size() == 3) {
        std::array<double, 3> sides{};
        for (std::size_t i = 0; i < 3; ++i) sides[i] = number(&(*known)[i]).value_or(0.0);
        calibration.block_known_mm = sides;
    }
    return true;
}

bool apply_calibration_result(DimensioningSection& section, const nlohmann::json& result,
                              const std::string& at) {
    return apply_calibration_result_to(section.calibration, result, at);
}

bool apply_calibration_result_b(DimensioningSection& section, const nlohmann::json& result,
                                const std::string& at) {
    return apply_calibration_result_to(section.calibration_b, result, at);
}

bool apply_dual_alignment_result(DimensioningSection& section, const nlohmann::json& result,
                                 const std::string& at) {
    const auto* aligned = member(result, "aligned");
    if (aligned == nullptr || !aligned->is_boolean() || !aligned->get<bool>()) return false;
    const auto residual = finite_number(member(result, "residual_mm"));
    // The limit itself is accepted: a residual of 2.0 passes a tolerance of 2.0. The negated
    // comparison also refuses when the tolerance is NaN.
    if (!residual || !(*residual <= section.dual_residual_tolerance_mm)) return false;
    const auto rotation_ba = finite_array<9>(member(result, "rotation_ba_flat"));
    const auto translation_ba = finite_array<3>(member(result, "translation_ba"));
    const auto rotation_station = finite_array<9>(member(result, "rotation_station_flat"));
    const auto translation_station = finite_array<3>(member(result, "translation_station"));
    // All four parts are read before the first write below, so a refusal cannot leave a new
    // rotation beside an old translation.
    if (!rotation_ba || !translation_ba || !rotation_station || !translation_station) return false;
    auto& a = section.dual_alignment;
    a.rotation_ba = rotation_ba;
    a.translation_ba = translation_ba;
    a.rotation_station = rotation_station;
    a.translation_station = translation_station;
    a.residual_mm = residual;
    // Assigned even when empty, so that a height from an earlier alignment does not survive next
    // to the new matrices.
    a.board_height_m = finite_number(member(result, "board_height_m"));
    a.aligned_at = at;
    return true;
}

bool fusion_not_worse_than_singles(const std::vector<double>& fused,
                                   const std::optional<std::vector<double>>& single_a,
                                   const std::optional<std::vector<double>>& single_b) {
    // With no single-camera list at all, or nothing fused, there is nothing to compare and the
    // trial passes.
    if ((!single_a && !single_b) || fused.empty()) return true;
    auto at = [](const std::optional<std::vector<double>>& list,
                 std::size_t i) -> std::optional<double> {
        if (!list || i >= list->size()) return std::nullopt;
        return (*list)[i];
    };
    for (std::size_t i = 0; i < fused.size(); ++i) {
        auto a = at(single_a, i);
        auto b = at(single_b, i);
        std::optional<double> best;
        if (a && b) {
            // NaN is sorted out before std::min, whose answer with a NaN depends on the argument
            // order. If both are NaN, `best` is NaN and the comparison below fails the trial.
            if (std::isnan(*a))
                best = b;
            else if (std::isnan(*b))
                best = a;
            else
                best = std::min(*a, *b);
        } else {
            best = a ? a : b;
        }
        if (!best) continue;
        // Singles of 5.0 and 3.5 give a limit of 5.5, so a fused 5.5 passes and 5.6 fails. A fused
        // NaN fails too, since the test is negated.
        if (!(fused[i] <= *best + 2.0)) return false;
    }
    return true;
}

Result<nlohmann::json> section_extrinsics_json(const DimensioningSection& section) {
    const auto& a = section.dual_alignment;
    if (!a.rotation_ba || !a.translation_ba || !a.rotation_station || !a.translation_station)
        return fail(kAlignmentMissing);
    nlohmann::json ext = nlohmann::json::object();
    ext["rotation_ba"] = rows_of(*a.rotation_ba);
    ext["rotation_station"] = rows_of(*a.rotation_station);
    ext["translation_ba"] = vector_of(*a.translation_ba);
    ext["translation_station"] = vector_of(*a.translation_station);
    return ext;
}

}  // namespace plenwarth::dimensioning
