/*
 * Builds the station's status as one JSON object. status_snapshot reads the clock once and
 * resolves the station's own paths, then hands both to status_snapshot_at, which does all the
 * assembling and can therefore run on other files and another time. Plain settings are copied from
 * the configuration, while calibration, routing and due states are derived from it at that same
 * instant, so they agree with each other. Queue, dead-letter and counter figures come from the
 * files named in SnapshotFiles.
 */
#include "dimensioning/status_snapshot.hpp"

#include <cmath>
#include <system_error>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/config_warning.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/dual_flow.hpp"
#include "dimensioning/sidecar_dir.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth::dimensioning {

namespace {

using json = nlohmann::json;

bool set_not_blank(const std::optional<std::string>& v) { return v && !trim(*v).empty(); }

}  // namespace

// No folder gives false. The error_code overload keeps a failed lookup, such as an unreadable
// folder, from throwing; it reads as not found.
bool sidecar_found(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(*dir / "sidecar_main.py", ec);
}

json status_snapshot_at(const HubConfig& config, UtcTime now, const SnapshotFiles& files) {
    const DimensioningSection& s = config.dimensioning;
    // Kept in a variable because two members depend on it: the full state text and the two-valued
    // "calibration_snapshot".
    const CalibrationState state_a = calibration_state(s, now);
    json j = json::object();
    j["enabled"] = s.enabled;
    j["station_code"] = json_access::or_null(s.station_code);
    j["device_id"] = json_access::or_null(s.device_id);
    j["method"] = s.method;
    j["camera_mode"] = s.camera_mode;
    j["device_id_b"] = json_access::or_null(s.device_id_b);
    j["calibration_state"] = state_text(state_a);
    j["calibration_state_b"] = state_text(calibration_state_b(s, now));
    j["dual_alignment_state"] = state_text(dual_alignment_state(s, now));
    j["dual_alignment_residual_mm"] = json_access::finite_or_null(s.dual_alignment.residual_mm);
    // Asks the routing function itself, with both flags fixed to true, so this member follows the
    // rule of the route; any kind other than Fused reads as not ready.
    j["dual_ready"] = dual_route(s, now, true, true).kind == DualRoute::Kind::Fused;
    // Every state other than Valid collapses to "stale" here; the exact one is in
    // "calibration_state".
    j["calibration_snapshot"] = state_a == CalibrationState::Valid ? "valid" : "stale";
    j["calibrated_at"] = json_access::or_null(s.calibration.calibrated_at);
    j["scale"] = json_access::finite_or_null(s.calibration.scale);
    j["last_check_err_mm"] = json_access::finite_or_null(s.calibration.last_check_err_mm);
    j["device_token_set"] = set_not_blank(s.device_token);
    // True for a non-blank address in either the dimensioning or the cloud section; the check the
    // upload makes on that address is not run here.
    j["api_base_set"] = api_base_of(config).has_value();
    // Never a wait for the start-up count: while it runs, the last counts
    // known and "queue_counting": true.
    const auto counted = queue_counts_now(files.queue, files.evidence_queue);
    j["queued_uploads"] = counted.queued;
    j["evidence_pending_uploads"] = counted.evidence;
    // Reuses the unreadable count from the same counting result as "queued_uploads".
    j["queued_bad_lines"] = queue_bad_count_with(files.queue, counted.queued_unreadable);
    j["queue_counting"] = counted.counting;
    j["dead_letter_uploads"] = deadletter_count(files.queue);
    j["dead_letter_first_reason"] = json_access::or_null(deadletter_first_reason(files.queue));
    j["calibration_due_warn"] = calibration_due_warn(s, now);
    j["sidecar_found"] = sidecar_found(files.sidecar_dir);
    j["config_warning"] = json_access::or_null(config_warning(s));
    j["capture"] = json{{"live_supported", true}, {"serial_set", set_not_blank(s.capture_serial)}};
    // The gate function returns a value when it blocks, so has_value() means blocked.
    // "verified_on_device" is a constant, not read from the settings.
    j["hiprec"] =
        json{{"adapter", s.hiprec.adapter},
             {"acceptance_status", s.hiprec.acceptance.status},
             {"acceptance_checked_at", json_access::or_null(s.hiprec.acceptance.checked_at)},
             {"measure_gate_blocked", hiprec_measure_gate(s).has_value()},
             {"verified_on_device", false}};
    j["monthly_counts"] = dim_dispatch::monthly_summary(files.stats, now);
    j["dispatch_enabled"] = json{{"csv", s.dispatch.csv_enabled},
                                 {"serial", s.dispatch.serial_enabled},
                                 {"wedge", s.dispatch.wedge_enabled}};
    return j;
}

json status_snapshot(const HubConfig& config) {
    const UtcTime now = system_clock()->now();
    return status_snapshot_at(config, now,
                              {queue_path(), evidence_queue_path(), dimensioning::stats_file(),
                               resolve_sidecar_dir(config.dimensioning)});
}

}  // namespace plenwarth::dimensioning
