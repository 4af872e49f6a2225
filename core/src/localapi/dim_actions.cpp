/*
 * Connects the local API to the station's measuring, calibrating and flushing functions. Each
 * measuring or calibrating handler reads its parameters through dim_params, calls one function of
 * dimensioning and wraps the outcome with measured or calibrated. Measurements and flushes work on
 * a snapshot of the configuration, while calibrations get the live one because they write to it.
 * The desktop window takes the same path: ui_dimensioning_call builds a request, runs the handler
 * and unwraps its response. Background work runs on the state's tasks and takes its own snapshot
 * when it starts.
 */
#include "localapi/dim_actions.hpp"

#include "base/json_access.hpp"
#include "config/config.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

using dim_params::member;

// Lives as long as the program, so params_of can return a reference even for a request without
// parameters. Otherwise the reference points into the request and is good only as long as that is.
const json kNull = nullptr;
const json& params_of(const Request& req) { return req.params ? *req.params : kNull; }

Response bad(const Request& req, std::string message) {
    return Response::err(req.id, ErrorCode::BadRequest, std::move(message));
}

// A measuring flow's answer: its failure text, or its result.
Response measured(const Request& req, Result<nlohmann::ordered_json> result) {
    // The station's refusal text becomes the message of a BadRequest. On success the ordered
    // result is converted to plain json, which sorts keys by name, so the order in which they were
    // added is lost.
    if (!result) return bad(req, result.error());
    return Response::success(req.id, json(*result));
}

// A calibration's answer.
Response calibrated(const Request& req, Result<json> out) {
    if (!out) return bad(req, out.error());
    return Response::success(req.id, std::move(*out));
}

// Absent, null or any type other than boolean counts as false, so a flag sent as 1 or "true" is
// not set.
bool flag(const json& params, std::string_view key) {
    const json* m = member(params, key);
    return m && m->is_boolean() && m->get<bool>();
}

// The simulated scene named under `scene_key`, its seed read only then.
std::optional<dimensioning::SimulatedScene> scene_of(const json& params, std::string_view scene_key,
                                                     std::string_view seed_key) {
    // The name alone decides whether there is a simulation: a seed without a name is ignored, and
    // a name without a seed gets the default seed.
    auto name = json_access::text(params, scene_key);
    if (!name) return std::nullopt;
    return dimensioning::SimulatedScene{std::move(*name),
                                        dim_params::seed_member(params, seed_key)};
}

// What the calibrations work on: the station's configuration and clock; a
// save starts the write-back.
dimensioning::CalibrationContext calibration_context(const std::shared_ptr<HubState>& state) {
    // Passes the configuration itself and not a snapshot, since a calibration applies its outcome
    // to it. The callback holds its own reference to the state, so it does not depend on the
    // caller's.
    return {state->config, *state->clock, dim_action_options().sidecar,
            [state] { spawn_calibration_writeback(state); }};
}

}  // namespace

DimActionOptions& dim_action_options() {
    // Created on first use. The reference is handed out without a lock, so a change while handlers
    // run would race with their reads.
    static DimActionOptions options;
    return options;
}

// Only the subject is checked here. The cloud path and the scene are passed on as optionals, and
// station_measure settles which source is used.
Response handle_dimensioning_measure(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    auto cloud_path = json_access::text(params, "cloud_path");
    auto scene = scene_of(params, "simulate_scene", "simulate_seed");
    // The whole run uses this copy, so a configuration saved meanwhile takes effect from the next
    // measurement on.
    const HubConfig config = state->config.snapshot();
    return measured(req,
                    dimensioning::station_measure(config, *subject, std::move(cloud_path),
                                                  std::move(scene), dim_action_options().sidecar));
}

Response handle_dimensioning_measure_live(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    // The live actions read "capture_scene" and "capture_seed"; the "simulate_" names of the plain
    // measurement have no effect here.
    auto scene = scene_of(params, "capture_scene", "capture_seed");
    const HubConfig config = state->config.snapshot();
    return measured(req, dimensioning::station_measure_live(config, *subject, std::move(scene),
                                                            dim_action_options().sidecar));
}

Response handle_dimensioning_measure_dual(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    // A missing path or time is not refused here; it stays empty in the frame given to
    // station_measure_dual.
    auto a = dim_params::dual_frame_from_params(params, "cloud_path_a", "captured_at_ms_a");
    auto b = dim_params::dual_frame_from_params(params, "cloud_path_b", "captured_at_ms_b");
    auto ra =
        dim_params::dual_frame_from_params(params, "retry_cloud_path_a", "retry_captured_at_ms_a");
    auto rb =
        dim_params::dual_frame_from_params(params, "retry_cloud_path_b", "retry_captured_at_ms_b");
    std::optional<std::pair<dimensioning::DualFrame, dimensioning::DualFrame>> retry;
    // One retry path is enough to make a retry pair, whose other frame may then have no path. With
    // only retry times and no path there is no retry.
    if (ra.cloud_path || rb.cloud_path) retry.emplace(std::move(ra), std::move(rb));
    const HubConfig config = state->config.snapshot();
    return measured(
        req, dimensioning::station_measure_dual(config, *subject, std::move(a), std::move(b),
                                                std::move(retry), dim_action_options().sidecar));
}

Response handle_dimensioning_calibrate(const std::shared_ptr<HubState>& state, const Request& req,
                                       const RequestCtx&) {
    const json params = params_of(req);
    auto cloud_path = json_access::text(params, "cloud_path");
    // Unlike the live calibration, which captures for itself, this one cannot run without a file,
    // so the path is checked even before the block's sides.
    if (!cloud_path) return bad(req, dim_params::kCalibrateCloudMissing);
    auto known = dim_params::parse_known_mm(params);
    if (!known) return bad(req, known.error());
    auto ctx = calibration_context(state);
    return calibrated(
        req, dimensioning::station_calibrate(ctx, *cloud_path, *known, flag(params, "check_only"),
                                             flag(params, "_station_ui")));
}

Response handle_dimensioning_calibrate_live(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx&) {
    const json params = params_of(req);
    auto known = dim_params::parse_known_mm(params);
    if (!known) return bad(req, known.error());
    // Read the same way as in the file calibration: anything but a JSON true means a full
    // calibration and not just a check.
    const bool check_only = flag(params, "check_only");
    auto scene = scene_of(params, "capture_scene", "capture_seed");
    auto ctx = calibration_context(state);
    return calibrated(
        req, dimensioning::station_calibrate_live(ctx, *known, check_only,
                                                  flag(params, "_station_ui"), std::move(scene)));
}

Response handle_dimensioning_calibrate_dual(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx&) {
    // dual_calibration_params does all the checking, so the context is built only for a complete
    // set of inputs.
    auto checked = dim_params::dual_calibration_params(params_of(req));
    if (!checked) return bad(req, checked.error());
    auto ctx = calibration_context(state);
    return calibrated(req, dimensioning::station_calibrate_dual(ctx, *checked));
}

// Runs after a calibration has been saved, through the callback set in calibration_context.
void spawn_calibration_writeback(const std::shared_ptr<HubState>& state) {
    // The task keeps its own reference to the state; it works on a copy
    // taken when it starts, so the round sees the calibration just saved.
    state->tasks.spawn([state] {
        const HubConfig config = state->config.snapshot();
        dimensioning::station_calibration_writeback(config);
    });
}

Response handle_dimensioning_flush_queue(const std::shared_ptr<HubState>& state, const Request& req,
                                         const RequestCtx&) {
    const HubConfig config = state->config.snapshot();
    return Response::success(req.id, dimensioning::station_flush(config));
}

void spawn_background_flush(const std::shared_ptr<HubState>& state) {
    // The result of the pass is dropped; a caller that needs the counts uses
    // handle_dimensioning_flush_queue.
    state->tasks.spawn([state] {
        const HubConfig config = state->config.snapshot();
        dimensioning::station_flush_unless_running(config);
    });
}

Result<json> ui_dimensioning_call(const std::shared_ptr<HubState>& state, const std::string& action,
                                  json params) {
    using Handler =
        Response (*)(const std::shared_ptr<HubState>&, const Request&, const RequestCtx&);
    // An action for the window must be listed here as well as having a handler; any other name is
    // refused below.
    static constexpr std::pair<std::string_view, Handler> kRoutes[] = {
        {"dimensioning.measure", &handle_dimensioning_measure},
        {"dimensioning.measure_live", &handle_dimensioning_measure_live},
        {"dimensioning.measure_dual", &handle_dimensioning_measure_dual},
        {"dimensioning.calibrate", &handle_dimensioning_calibrate},
        {"dimensioning.calibrate_live", &handle_dimensioning_calibrate_live},
        {"dimensioning.calibrate_dual", &handle_dimensioning_calibrate_dual},
        {"dimensioning.flush_queue", &handle_dimensioning_flush_queue},
    };
    Handler handler = nullptr;
    for (const auto& [name, h] : kRoutes)
        if (name == action) handler = h;
    if (!handler) return fail("未知 Station 量方动作: " + action);
    // Overwrites a "_station_ui" the caller may have sent. Only objects are marked: setting a key
    // on an array or a number would throw, and null parameters go on as null without the mark.
    if (params.is_object()) params["_station_ui"] = true;
    Request req{"station-ui", action, std::nullopt, std::move(params)};
    // The handlers in the table do not read their context, so an empty connection and no origin
    // are enough for the window's calls.
    const ConnectionResources connection;
    const std::optional<std::string> no_origin;
    Response resp = handler(state, req, RequestCtx{connection, no_origin});
    // Turns the response back into a result: data, or null when a success has none. Of an error
    // only the message is kept, not its code.
    if (resp.ok) return resp.data ? std::move(*resp.data) : json(nullptr);
    if (resp.error) return fail(resp.error->message);
    return fail("量方动作失败");
}

Result<json> ui_dimensioning_measure(const std::shared_ptr<HubState>& state, json params) {
    return ui_dimensioning_call(state, "dimensioning.measure", std::move(params));
}

// Does not pass through the route table: there are no parameters to read, so it goes straight to
// the station with a snapshot.
Result<json> ui_dimensioning_preview(const std::shared_ptr<HubState>& state) {
    return dimensioning::station_preview(state->config.snapshot(), dim_action_options().sidecar);
}

Result<json> ui_dimensioning_flush_queue(const std::shared_ptr<HubState>& state, json params) {
    return ui_dimensioning_call(state, "dimensioning.flush_queue", std::move(params));
}

}  // namespace plenwarth
