#pragma once
// The arguments with which the sidecar captures a point cloud, and the folder
// of captured clouds with its pruning.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// A capture the sidecar simulates instead of using the hardware.
struct SimulatedCapture {
    std::string scene;
    std::int64_t seed = 0;
};

// By `camera_mode` (exact): "single" → "capture" with the camera or the
// synthetic source and the mount; "hiprec" → "capture-vendor" with the
// scanner or the simulated adapter and its rotation and translation.
// "dual_diag" and unknown modes are refused with their operator texts.
// Values that are not blank are passed as stored.
Result<std::vector<std::string>> capture_args(const DimensioningSection& section,
                                              const std::optional<SimulatedCapture>& simulate);

// kCloudPathMissing and resolve_cloud_path: station_types.hpp.

// Shortest plain decimal of each value, joined by "," ("1", "0.25",
// "0.0000001", "-0").
std::string fmt_floats(std::span<const double> values);

// The folder of queue_path() joined with "dimensioning-captures"; not created.
std::filesystem::path captures_dir();

// Deletes the oldest ".npy" files (extension exactly "npy") of `dir` beyond
// the `keep` newest, by modification time, equal times in listing order.
// `fresh`, the capture just written, is kept whatever its time and counts as
// one of the `keep`. Unreadable folders or entries and failed deletions are
// passed over.
void prune_captures(const std::filesystem::path& dir, std::size_t keep,
                    const std::optional<std::filesystem::path>& fresh = std::nullopt);

}  // namespace plenwarth::dimensioning
