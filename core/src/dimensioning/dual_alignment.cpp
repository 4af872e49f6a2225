/*
 * Runs the sidecar's board calibration for two cameras and turns its answer into a JSON summary.
 * run_dual_alignment passes the clouds and marks to sidecar_calibrate_dual, which builds the
 * argument list, awaits the sidecar and reads the record; alignment_summary then judges the
 * residual. Two kinds of bad outcome stay apart: a run that failed or an unreadable answer is an
 * error Result, while a refusal or too large a residual is a successful Result with `aligned`
 * false.
 */
#include "dimensioning/dual_alignment.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/float_text.hpp"
#include "base/json_access.hpp"
#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/measurement_record.hpp"

namespace plenwarth::dimensioning {
namespace {

using json_access::or_null;

// Row after row: [[1,2],[3,4]] becomes [1,2,3,4]. Absent rows give null, not an empty array.
nlohmann::json flat_rows(const std::optional<std::vector<std::vector<double>>>& rows) {
    if (!rows) return nullptr;
    auto out = nlohmann::json::array();
    for (const auto& row : *rows)
        for (double x : row) out.push_back(x);
    return out;
}

}  // namespace

// Index i supplies both clouds and the mark under the suffix i + 1, so the three arrays must list
// the positions in the same order.
std::vector<std::string> calibrate_dual_args(const BoardClouds& clouds_a,
                                             const BoardClouds& clouds_b, const BoardMarks& marks) {
    std::vector<std::string> args{"calibrate-dual"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        args.push_back("--cloud-a" + n);
        args.push_back(clouds_a[i]);
        args.push_back("--cloud-b" + n);
        args.push_back(clouds_b[i]);
        args.push_back("--pos" + n);
        args.push_back(shortest_f64_fixed(marks[i].first) + "," +
                       shortest_f64_fixed(marks[i].second));
    }
    return args;
}

// The section is held by reference while the run is awaited, so the caller must keep it alive
// until then; clouds and marks are the coroutine's own copies.
boost::asio::awaitable<Result<SidecarDualAlignment>> sidecar_calibrate_dual(
    const DimensioningSection& section, BoardClouds clouds_a, BoardClouds clouds_b,
    BoardMarks marks, SidecarRunOptions opts) {
    auto answer =
        co_await run_sidecar(section, calibrate_dual_args(clouds_a, clouds_b, marks), opts);
    if (!answer) co_return fail(answer.error());
    // Only the shape is checked here: a record with `ok` false still counts as success and is left
    // to alignment_summary.
    auto record = SidecarDualAlignment::deserialize(*answer);
    if (!record) co_return fail("对位结果形状不符：" + record.error());
    co_return std::move(*record);
}

nlohmann::json alignment_summary(const SidecarDualAlignment& a, double tolerance_mm) {
    if (!a.ok) {
        const std::string code = a.reject_reason.value_or("");
        return {
            {"aligned", false}, {"reject_reason", code}, {"reject_message", reject_message(code)}};
    }
    const double r = a.residual_mm.value_or(std::numeric_limits<double>::max());
    // The limit itself passes: with a tolerance of 5.0, a residual of 5.0 is aligned and 5.1 is
    // not.
    const bool aligned = tolerance_mm >= r;  // NaN on either side is never aligned
    nlohmann::json message = nullptr;
    if (!aligned)
        message = fmt::format(
            "对位残差 {:.1f}mm 超过容差 {:.1f}mm——请检查标定板摆放与摄像头固定后重做对位", r,
            tolerance_mm);
    return {
        {"aligned", aligned},
        {"residual_mm", or_null(a.residual_mm)},
        {"residual_within_tolerance", aligned},
        {"per_position_err_mm", or_null(a.per_position_err_mm)},
        {"rotation_ba_flat", flat_rows(a.rotation_ba)},
        {"translation_ba", or_null(a.translation_ba)},
        {"rotation_station_flat", flat_rows(a.rotation_station)},
        {"translation_station", or_null(a.translation_station)},
        {"board_height_m", or_null(a.board_height_m)},
        {"extrinsics",
         {{"rotation_ba", or_null(a.rotation_ba)},
          {"translation_ba", or_null(a.translation_ba)},
          {"rotation_station", or_null(a.rotation_station)},
          {"translation_station", or_null(a.translation_station)}}},
        {"reject_message", message},
    };
}

boost::asio::awaitable<Result<nlohmann::json>> run_dual_alignment(const HubConfig& config,
                                                                  BoardClouds clouds_a,
                                                                  BoardClouds clouds_b,
                                                                  BoardMarks marks,
                                                                  SidecarRunOptions opts) {
    auto answer = co_await sidecar_calibrate_dual(config.dimensioning, std::move(clouds_a),
                                                  std::move(clouds_b), marks, opts);
    if (!answer) co_return fail(answer.error());
    co_return alignment_summary(*answer, config.dimensioning.dual_residual_tolerance_mm);
}

}  // namespace plenwarth::dimensioning
