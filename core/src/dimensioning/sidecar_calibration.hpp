#pragma once
// Calibrating one camera's scale against a block of known size, and the
// trials that try a calibration out. The outcomes are JSON objects (keys
// ascending) that the station's calibration handlers apply, show and report;
// nothing here writes the configuration.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/sidecar_runner.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

// BlockMm (known block sizes): station_types.hpp.

// Fused errors may exceed the better single camera's by this much (mm).
// Tolerance of a trial side: the larger of this share of the known side and
// the floor below.
inline constexpr double kTrialToleranceShare = 0.03;
inline constexpr double kTrialToleranceFloorMm = 10.0;
inline constexpr const char* kFusionWorse = "fusion_worse_than_single";

// "calibrate --cloud P --known 300x200x100 --threshold T". With the sidecar's
// `ok` true: {calibrated, check_only, scale, max_err_before_mm,
// max_err_after_mm, drift_within_tolerance, known_mm}, `calibrated` only when
// the after-fit error is within `drift_tolerance_mm` and not `check_only`;
// otherwise {calibrated: false, reject_reason, reject_message}.
boost::asio::awaitable<Result<nlohmann::json>> run_calibration(const HubConfig& config,
                                                               std::string cloud_path,
                                                               BlockMm known_mm, bool check_only,
                                                               SidecarRunOptions opts = {});

// Measures the block with camera A's (or B's) saved scale; the absolute
// errors of the sides matched by rank, largest first. Nothing when the
// measurement fails, is rejected or lacks a side.
boost::asio::awaitable<std::optional<BlockMm>> run_single_trial(const HubConfig& config,
                                                                std::string cloud_path,
                                                                BlockMm known_mm, bool camera_b,
                                                                SidecarRunOptions opts = {});

// The per-side judgement of a measured block (pure): {trial_passed,
// measured_mm, known_mm, errors_mm, tolerances_mm, confidence} for an
// accepted measurement, {trial_passed: false, reject_reason, reject_message}
// for a rejected one.
nlohmann::json dual_trial_outcome(const SidecarMeasurement& m, const BlockMm& known_mm);

// Measures the block with both cameras fused (by `extrinsics`, or the saved
// alignment without them) and judges every side.
boost::asio::awaitable<Result<nlohmann::json>> run_dual_trial(
    const HubConfig& config, std::string cloud_a, std::string cloud_b, BlockMm known_mm,
    std::optional<nlohmann::json> extrinsics, SidecarRunOptions opts = {});

// The dual trial, then (when it passed) the single trials of A and B and the
// check that fusion is not worse than either: adds single_errors_a_mm,
// single_errors_b_mm and fusion_not_worse_than_singles, and turns a worse
// fusion into a failed trial ("fusion_worse_than_single").
boost::asio::awaitable<Result<nlohmann::json>> run_dual_trial_full(
    const HubConfig& config, std::string cloud_a, std::string cloud_b, BlockMm known_mm,
    std::optional<nlohmann::json> extrinsics, SidecarRunOptions opts = {});

// Adds the single-camera comparison to a passed dual trial outcome (pure).
void add_single_comparison(nlohmann::json& outcome, const std::optional<BlockMm>& single_a,
                           const std::optional<BlockMm>& single_b);

}  // namespace plenwarth::dimensioning
