#pragma once
// The sidecar's measuring and capture commands: command lines built from the
// [dimensioning] section, answers read into records. Each command is one run
// of run_sidecar and gives its result or one operator message (Chinese),
// never retried, never logged. A rejected measurement (`ok` false) is a
// result.
//
// Numbers on command lines: shortest plain decimal ("1", "0.55", "-3");
// JSON arguments compact with keys ascending.
//
// The section (or configuration) is read during the whole await: the caller
// keeps it alive and unchanged until the command returns.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/sidecar_runner.hpp"

namespace plenwarth {
struct DimensioningSection;
struct HubConfig;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

// A captured point cloud: the .npy file and whether the sidecar synthesised it.
struct CapturedCloud {
    std::string path;
    bool simulated = false;
};

// Measures a cloud file or a simulated scene (exactly one of the two) with
// one camera's scale: "measure --cloud P --scale S --threshold T" or
// "simulate --scene N --seed K --scale S --threshold T".
boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_scaled(
    const DimensioningSection& section, std::optional<std::string> cloud_path,
    std::optional<std::string> simulate_scene, std::int64_t seed, double scale,
    SidecarRunOptions opts = {});

// Measures one parcel from cameras A and B fused by `extrinsics`, with the
// stored scales of both calibrations; "--roi-x"/"--roi-y" when `roi_half_m`
// is set.
boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_dual_with_ext(
    const DimensioningSection& section, std::string cloud_a, std::string cloud_b,
    nlohmann::json extrinsics, SidecarRunOptions opts = {});

// The same with the saved alignment; refused without starting the sidecar
// while the alignment is incomplete.
boost::asio::awaitable<Result<SidecarMeasurement>> sidecar_measure_dual(
    const DimensioningSection& section, std::string cloud_a, std::string cloud_b,
    SidecarRunOptions opts = {});

// Captures a cloud from the station's camera (or a simulated scene) into a
// new "cap-<uuid>.npy" of captures_dir(), then cuts that folder back to its
// 16 newest captures, the new one kept. Refused while the station is
// disabled or its configuration has a fault.
boost::asio::awaitable<Result<CapturedCloud>> capture_station_cloud(
    const HubConfig& config, std::optional<std::string> simulate_scene, std::int64_t seed,
    SidecarRunOptions opts = {});

// Captures kept in the captures folder.
inline constexpr std::size_t kCapturesKept = 16;

// One number as command lines write it (fmt_floats of one value).
std::string arg_number(double value);

}  // namespace plenwarth::dimensioning
