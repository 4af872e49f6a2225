#pragma once
// The records that the dimensioning area's faces (station_actions.hpp,
// desk_commands.hpp) and its inner code share, and two small rules both use:
// the rounding of a measured value and the choice of the point cloud a
// measurement reads. No file, no clock, no network.
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::dimensioning {

// How long one sidecar run may take.
struct SidecarRunOptions {
    // Whole run, from the start of the wait. The operator's message names
    // 120 s whatever this is (tests shorten it).
    std::chrono::milliseconds timeout{std::chrono::seconds{120}};
};

// The subject of one measurement, as the caller of a flow validated it.
struct SubjectMeta {
    std::string subject_type;  // "item", "carton" or "pallet"
    std::optional<std::string> subject_ref;
    std::optional<std::string> subject_code;
    std::optional<std::int64_t> weight_g;  // grams; 0 and negative pass unchanged
};

// Nearest whole number, halves away from zero; saturating at the signed
// 64-bit range; NaN gives 0.
std::int64_t round_whole(double v);

// A synthetic scene for the sidecar: name and seed.
using SimulatedScene = std::pair<std::string, std::int64_t>;

// The failure when no point-cloud path is given nor configured.
inline constexpr const char* kCloudPathMissing =
    "点云来源未配置：请先在 Hub 量方设置里配置摄像头采集点云路径"
    "（dimensioning.capture_cloud_path），再重新测量";

// The point cloud a measurement reads: the requested path when not blank,
// else the configured one when not blank (either as given, untrimmed), else
// kCloudPathMissing.
Result<std::string> resolve_cloud_path(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& configured);

// One camera's cloud of a dual measurement; present when it has a path.
struct DualFrame {
    std::optional<std::string> cloud_path;
    std::optional<std::int64_t> captured_at_ms;
};

// Known block sizes in millimetres, in the order the operator gave them.
using BlockMm = std::array<double, 3>;
// Three board clouds of one camera, in the order centre, first diagonal,
// second diagonal.
using BoardClouds = std::array<std::string, 3>;
// Station marks (x, y) in metres, one per board position.
using BoardMarks = std::array<std::pair<double, double>, 3>;

// The checked parameters of a dual calibration.
struct DualCalibration {
    BoardClouds clouds_a, clouds_b;
    BoardMarks marks;
    std::optional<std::string> block_a, block_b;  // the block clouds of A and B
    std::optional<BlockMm> known_mm;
    nlohmann::json known_mm_given;                // the member as given; null when absent
    std::optional<std::string> trial_a, trial_b;  // the clouds of the fused trial
};

}  // namespace plenwarth::dimensioning

namespace plenwarth::dim_commands {

// The local settings file "dimensioning-station-settings.json".
struct StationLocalSettings {
    std::optional<std::int64_t> history_retention_days;

    bool operator==(const StationLocalSettings&) const = default;
};

struct RetentionSweepOutcome {
    std::uint64_t history_kept = 0;
    std::uint64_t history_removed = 0;
    std::uint64_t calibration_kept = 0;
    std::uint64_t calibration_removed = 0;

    bool operator==(const RetentionSweepOutcome&) const = default;
};

struct StationClearOutcome {
    std::vector<std::string> removed_files;  // deletion order
};

}  // namespace plenwarth::dim_commands
