#pragma once
// The measuring, calibrating and flushing actions of the local API, and the
// desktop window's road to the same handlers (ui_dimensioning_call).
//
//   dimensioning.measure        a cloud file, a simulated scene or the
//                               configured capture path
//   dimensioning.measure_live   capture now (or a simulated capture), measure
//   dimensioning.measure_dual   two camera clouds (and a retry pair)
//   dimensioning.calibrate      camera A against a block cloud file
//   dimensioning.calibrate_live camera A against a block captured now
//   dimensioning.calibrate_dual block scales, board alignment, fused trial
//   dimensioning.flush_queue    the offline queues sent again, then the
//                               calibration facts
//
// Every refusal or failure is BAD_REQUEST with the operator's message; a
// parcel or block the sidecar rejects is a success whose data says so.
// Parameters are checked before any lock, file or sidecar run.
//
// The work itself is dimensioning's (dimensioning/station_actions.hpp); the
// handlers read the parameters and answer.
//
// Configuration: the handlers work on a copy taken under the read lock and
// never hold a lock across a sidecar run or a network call; a calibration
// takes the write lock only to apply its outcome to the configuration as it
// is then, and to save it.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dimensioning/station_actions.hpp"
#include "localapi/dim_params.hpp"
#include "localapi/handler.hpp"

namespace plenwarth {

Response handle_dimensioning_measure(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx& ctx);
Response handle_dimensioning_measure_live(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx& ctx);
Response handle_dimensioning_measure_dual(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx& ctx);
Response handle_dimensioning_calibrate(const std::shared_ptr<HubState>& state, const Request& req,
                                       const RequestCtx& ctx);
Response handle_dimensioning_calibrate_live(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx& ctx);
Response handle_dimensioning_calibrate_dual(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx& ctx);
// One flush pass (waiting for a running one): {dead_letter, first_error,
// remaining, sent}; never an error.
Response handle_dimensioning_flush_queue(const std::shared_ptr<HubState>& state, const Request& req,
                                         const RequestCtx& ctx);

// How the calibration tail runs; tests shorten the sidecar's limit.
struct DimActionOptions {
    dimensioning::SidecarRunOptions sidecar;
};
// Process-wide options of the handlers (set before serving).
DimActionOptions& dim_action_options();

// Starts the calibration write-back on `state->tasks` and returns at once.
void spawn_calibration_writeback(const std::shared_ptr<HubState>& state);
// Starts a flush pass on `state->tasks` that skips while another pass runs
// (the window's pass before a live measurement) and returns at once.
void spawn_background_flush(const std::shared_ptr<HubState>& state);

// The desktop window's road: "_station_ui" = true put into object params, a
// request with the id "station-ui", one of the seven handlers; the data (null
// when none) or the error message. Unknown names: "未知 Station 量方动作: " and
// the name.
Result<nlohmann::json> ui_dimensioning_call(const std::shared_ptr<HubState>& state,
                                            const std::string& action, nlohmann::json params);
Result<nlohmann::json> ui_dimensioning_measure(const std::shared_ptr<HubState>& state,
                                               nlohmann::json params);
// A capture now, drawn from above: {jpeg_b64, point_count, simulated}, or
// the capture's, the reader's or the renderer's text. Nothing is measured.
Result<nlohmann::json> ui_dimensioning_preview(const std::shared_ptr<HubState>& state);
Result<nlohmann::json> ui_dimensioning_flush_queue(const std::shared_ptr<HubState>& state,
                                                   nlohmann::json params);

}  // namespace plenwarth
