#pragma once
// The single-camera and high-precision measuring flow: check the station,
// run the sidecar on one point cloud (a file, a simulated scene, or a fresh
// capture for measure-now), then either report the sidecar's rejection
// locally (counted "rejected") or build the record and submit it.
//
// Result: a JSON object (`measured` false for a rejection, else the
// submission's object) or one refusal text: the station is off, a
// configuration warning, the high-precision gate, a sidecar or capture
// failure, or a queue that could not take a waiting record.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/sidecar_runner.hpp"
#include "dimensioning/station_types.hpp"
#include "dimensioning/submission.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

struct SubjectMeta;

// SimulatedScene: station_types.hpp.

struct MeasureOptions {
    SidecarRunOptions sidecar;
    SubmitHooks hooks;  // the counter also takes the "rejected" count
    SubmitOptions submit;
};

inline constexpr const char* kStationDisabled =
    "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用";

// The rejection object of a sidecar answer with `ok` false.
nlohmann::ordered_json rejection_result(const SidecarMeasurement& m, bool simulated);

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_and_submit_with_station_frame(
    std::optional<std::string> station_frame, const HubConfig& config, const SubjectMeta& subject,
    std::optional<std::string> cloud_path, std::optional<SimulatedScene> scene,
    bool capture_simulated, MeasureOptions options = {});

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_and_submit(
    const HubConfig& config, const SubjectMeta& subject, std::optional<std::string> cloud_path,
    std::optional<SimulatedScene> scene, MeasureOptions options = {});

// Measure-now: the high-precision gate, a capture, then the flow on the
// captured file.
boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_live_and_submit(
    const HubConfig& config, const SubjectMeta& subject,
    std::optional<SimulatedScene> capture_scene, MeasureOptions options = {});

// The accepted road shared by the flows: a new client reference, the record
// (`delayed` false, the kinds of the sidecar's pictures and the station
// frame) and the submission, run off the caller's thread.
boost::asio::awaitable<Result<nlohmann::ordered_json>> build_and_submit(
    const HubConfig& config, const SidecarMeasurement& m, const SubjectMeta& subject,
    CalibrationState state, UtcTime now, std::string method, std::optional<std::string> device_id,
    std::vector<std::string> extra_flags, std::optional<std::string> station_frame,
    nlohmann::ordered_json extra_keys, const MeasureOptions& options);

// Adds one to the month's counter of `outcome` through the hooks, else the
// station's own counter.
void count_outcome(const SubmitHooks& hooks, std::string_view outcome);

}  // namespace plenwarth::dimensioning
