#pragma once
// The board alignment of a dual-camera station: the sidecar finds the
// calibration board in three clouds of each camera (centre, then the two
// diagonal positions) standing on three station marks, and answers with the
// extrinsics and a residual; the residual is judged against the section's
// `dual_residual_tolerance_mm` and the answer becomes the alignment summary
// that the dual calibration shows, logs and stores. Nothing here writes the
// configuration.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/sidecar_runner.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
struct HubConfig;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

// BoardClouds and BoardMarks: station_types.hpp.

// The argument list of "calibrate-dual": per position i the items
// "--cloud-a<i>" path "--cloud-b<i>" path "--pos<i>" "x,y", numbers in their
// shortest plain decimal form (19 items).
std::vector<std::string> calibrate_dual_args(const BoardClouds& clouds_a,
                                             const BoardClouds& clouds_b, const BoardMarks& marks);

// One "calibrate-dual" run; a sidecar failure's text unchanged, an answer
// that does not read "对位结果形状不符：" and the reader's text.
boost::asio::awaitable<Result<SidecarDualAlignment>> sidecar_calibrate_dual(
    const DimensioningSection& section, BoardClouds clouds_a, BoardClouds clouds_b,
    BoardMarks marks, SidecarRunOptions opts = {});

// The summary of one answer (pure): {aligned false, reject_reason,
// reject_message} for a refusal; otherwise aligned (tolerance >= residual,
// a missing residual counting as the largest double), the sidecar's values
// (null when absent), the rotations also flattened row after row, the
// `extrinsics` object and the residual message when not aligned.
nlohmann::json alignment_summary(const SidecarDualAlignment& answer, double tolerance_mm);

// sidecar_calibrate_dual with the configuration's section, then the summary.
boost::asio::awaitable<Result<nlohmann::json>> run_dual_alignment(const HubConfig& config,
                                                                  BoardClouds clouds_a,
                                                                  BoardClouds clouds_b,
                                                                  BoardMarks marks,
                                                                  SidecarRunOptions opts = {});

}  // namespace plenwarth::dimensioning
