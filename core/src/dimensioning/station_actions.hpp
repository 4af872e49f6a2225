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
// The records these actions take (SubjectMeta, SidecarRunOptions, DualFrame,
// DualCalibration, BlockMm and the scene), round_whole and resolve_cloud_path
// are in station_types.hpp, which this header includes.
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
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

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
// At start, before the local API serves: the temporary file that a
// compaction of either queue killed midway left is removed, and their
// start-up counts are marked due (status calls answer meanwhile).
void station_queue_remove_stale_temporary();
// At start, off the starting thread: the measurement and evidence queues
// are counted once (nothing read when their side files hold the counts of
// the files as they are) and each compacted when nothing readable is left.
void station_queue_settle_at_start();

// A capture now, drawn from above: {jpeg_b64, point_count, simulated}, or
// the capture's, the reader's or the renderer's text. Nothing is measured.
Result<nlohmann::json> station_preview(const HubConfig& config, const SidecarRunOptions& sidecar);

}  // namespace plenwarth::dimensioning
