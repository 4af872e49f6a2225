#pragma once
// Face of the dimensioning area: the station's measuring, calibrating,
// flushing and preview actions, and the measurement of a cloud request, each
// run to its end on the calling thread (a private event loop for the sidecar
// runs). Blocking: call from a worker thread, never from an event loop.
//
// Used by: localapi/dim_actions.{hpp,cpp} and localapi/dim_params.hpp (the
// wire actions "dimensioning.measure…", "dimensioning.calibrate…",
// "dimensioning.flush_queue" and the desktop window's road to them),
// jobs/dim_run.{hpp,cpp} (the cloud's measurement requests).
//
// Results are the action's JSON object or one operator message (Chinese)
// that callers show unchanged; a parcel or block the sidecar rejects is a
// result whose data says so. The parameters are checked by the caller.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/result.hpp"

namespace plenwarth {
struct HubConfig;
}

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

// --- Measuring: the station's flows on `config`, the caller's copy. Each
// result gets its line in the station's measurement history first.

// A cloud file, else a simulated scene, else the configured capture path
// (its absence refused with kCloudPathMissing).
Result<nlohmann::ordered_json> station_measure(const HubConfig& config, const SubjectMeta& subject,
                                               std::optional<std::string> cloud_path,
                                               std::optional<SimulatedScene> scene,
                                               const SidecarRunOptions& sidecar);
// Measure-now: a capture (or a simulated capture), then the flow on it.
Result<nlohmann::ordered_json> station_measure_live(const HubConfig& config,
                                                    const SubjectMeta& subject,
                                                    std::optional<SimulatedScene> capture_scene,
                                                    const SidecarRunOptions& sidecar);
// Two camera clouds, and a retry pair when one was given.
Result<nlohmann::ordered_json> station_measure_dual(
    const HubConfig& config, const SubjectMeta& subject, DualFrame a, DualFrame b,
    std::optional<std::pair<DualFrame, DualFrame>> retry, const SidecarRunOptions& sidecar);

// A cloud request's measurement: the station's flow on `cloud_path` with the
// station frame (a JPEG) as evidence, default sidecar limits, no history
// line. The flow's object (keys ascending) or its failure text.
Result<nlohmann::json> measure_for_request(const HubConfig& config, const SubjectMeta& subject,
                                           const std::string& cloud_path,
                                           std::optional<std::string> station_frame);

// --- Calibrating.

// What a calibration works on. The configuration is copied for the sidecar
// runs and written (under its lock, never across a run) only to apply the
// outcome and save it; `on_saved` runs after a save (the caller starts the
// calibration write-back there). `clock` gives the stored times.
struct CalibrationContext {
    Locked<HubConfig>& config;
    const Clock& clock;
    SidecarRunOptions sidecar;
    std::function<void()> on_saved;
};

// Camera A against the block cloud at `cloud_path`: the sidecar run, the
// outcome applied to camera A and saved, for the station window (`station_ui`,
// an accepted calibration) the trial errors by side, the calibration log line.
// Saving failures: "标定结果保存失败：" and the reason.
Result<nlohmann::json> station_calibrate(CalibrationContext& ctx, const std::string& cloud_path,
                                         BlockMm known_mm, bool check_only, bool station_ui);
// The same on a cloud captured now (or a simulated capture, whose outcome is
// never saved and says so in `calibration_source`, `scale_persisted` and
// `note`).
Result<nlohmann::json> station_calibrate_live(CalibrationContext& ctx, BlockMm known_mm,
                                              bool check_only, bool station_ui,
                                              std::optional<SimulatedScene> capture_scene);
// Block scales of A and B (when their clouds and the block were given), the
// board alignment, the fused trial (when its clouds were given), the
// outcomes saved (the alignment only when no trial ran or it passed), the
// log line. {alignment, calibration_a, calibration_b, trial}.
Result<nlohmann::json> station_calibrate_dual(CalibrationContext& ctx, const DualCalibration& p);

// --- The offline queues, the calibration write-back and the preview, on
// `config`, the caller's copy.

// One flush pass (waiting for a running one): {dead_letter, first_error,
// remaining, sent}; never an error.
nlohmann::json station_flush(const HubConfig& config);
// The same, skipped while another pass runs.
void station_flush_unless_running(const HubConfig& config);
// One calibration write-back round; a failure is only logged.
void station_calibration_writeback(const HubConfig& config);

// A capture now, drawn from above: {jpeg_b64, point_count, simulated}, or
// the capture's, the reader's or the renderer's text. Nothing is measured.
Result<nlohmann::json> station_preview(const HubConfig& config, const SidecarRunOptions& sidecar);

}  // namespace plenwarth::dimensioning
