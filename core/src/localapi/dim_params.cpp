/*
 * Turns the JSON parameters of the measuring and calibrating actions into the typed inputs the
 * station functions take. Required values are checked for type, count and range, and the first
 * failure ends the parse with a message for the operator. Most optional texts and times are passed
 * on as empty optionals when they cannot be read. Nothing here touches the hub's state.
 */
#include "localapi/dim_params.hpp"

#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace plenwarth {

using dimensioning::BlockMm;
using nlohmann::json;

namespace dim_params {

// A seed that is missing or cannot be read as an integer falls back to the default without an
// error.
std::int64_t seed_member(const json& params, std::string_view key) {
    return json_access::int64(params, key).value_or(kDefaultSeed);
}

Result<dimensioning::SubjectMeta> subject_from_params(const json& params) {
    auto type = json_access::text(params, "subject_type");
    if (!type || (*type != "item" && *type != "carton" && *type != "pallet"))
        return fail(kSubjectTypeBad);
    dimensioning::SubjectMeta subject;
    subject.subject_type = std::move(*type);
    // Absent and null both mean no weight was given. A value that is present must be right: 1
    // passes, while 0 or a text fails instead of being ignored.
    if (const json* w = member(params, "weight_g"); w && !w->is_null()) {
        auto grams = json_access::int64(params, "weight_g");
        if (!grams || *grams < 1) return fail(kWeightBad);
        subject.weight_g = *grams;
    }
    subject.subject_ref = json_access::text(params, "subject_ref");
    subject.subject_code = json_access::text(params, "subject_code");
    return subject;
}

dimensioning::DualFrame dual_frame_from_params(const json& params, std::string_view path_key,
                                               std::string_view time_key) {
    return {json_access::text(params, path_key), json_access::int64(params, time_key)};
}

namespace {

// A side as a double: integers converted, floats taken, anything else 0.
double side_of(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

Result<BlockMm> parse_known_mm(const json& params) {
    const json* k = member(params, "known_mm");
    if (!k || !k->is_array() || k->size() != 3) return fail(kKnownShape);
    BlockMm out{};
    for (std::size_t i = 0; i < 3; ++i) {
        out[i] = side_of((*k)[i]);
        // Catches side_of's 0 as well: in [100, "50", 30] the second side becomes 0 and the whole
        // block is refused.
        if (!std::isfinite(out[i]) || !(out[i] > 0)) return fail(kKnownValues);
    }
    return out;
}

// Gives only nullopt on a wrong shape, so the caller can name the parameter in its message.
std::optional<dimensioning::BoardClouds> board_cloud_paths(const json& params,
                                                           std::string_view key) {
    const json* m = member(params, key);
    if (!m || !m->is_array() || m->size() != 3) return std::nullopt;
    dimensioning::BoardClouds out;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(*m)[i].is_string()) return std::nullopt;
        out[i] = (*m)[i].get<std::string>();
    }
    return out;
}

Result<DualCalibration> dual_calibration_params(const json& params) {
    DualCalibration d;
    auto a = board_cloud_paths(params, "clouds_a");
    if (!a) return fail("clouds_a 须为标定板三处点云路径数组（中心＋两对角）");
    auto b = board_cloud_paths(params, "clouds_b");
    if (!b) return fail("clouds_b 须为标定板三处点云路径数组（中心＋两对角）");
    d.clouds_a = std::move(*a);
    d.clouds_b = std::move(*b);
    const json* marks = member(params, "marks");
    if (!marks || !marks->is_array() || marks->size() != 3)
        return fail("marks 须为三处工位标记坐标数组 [[x, y], ...]（米）");
    for (std::size_t i = 0; i < 3; ++i) {
        const json& m = (*marks)[i];
        if (!m.is_array() || m.size() != 2) return fail("marks 每处须为 [x, y] 两个数（米）");
        const bool numbers = m[0].is_number() && m[1].is_number();
        // NAN sends a coordinate that is not a number into the same refusal as an infinite one.
        const double x = numbers ? m[0].get<double>() : NAN;
        const double y = numbers ? m[1].get<double>() : NAN;
        if (!std::isfinite(x) || !std::isfinite(y)) return fail("marks 坐标须为有限数");
        d.marks[i] = {x, y};
    }
    d.block_a = json_access::text(params, "cloud_block_a");
    d.block_b = json_access::text(params, "cloud_block_b");
    const json* known = member(params, "known_mm");
    // An array must be valid even when no block cloud is given. Anything else counts as not given,
    // which is an error only if at least one block cloud is present.
    if (known && known->is_array()) {
        auto k = parse_known_mm(params);
        if (!k) return fail(k.error());
        d.known_mm = *k;
        // Keeps the sides as they were sent next to the converted doubles, so an integer 100 stays
        // an integer here.
        d.known_mm_given = *known;
    } else if (d.block_a || d.block_b) {
        return fail("给了标定块点云（cloud_block_a/b）须同时给 known_mm");
    }
    d.trial_a = json_access::text(params, "cloud_trial_a");
    d.trial_b = json_access::text(params, "cloud_trial_b");
    return d;
}

}  // namespace dim_params

}  // namespace plenwarth
