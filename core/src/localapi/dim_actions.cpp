#include "localapi/dim_actions.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <limits>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_results.hpp"
#include "dimensioning/dim_commands/calibration_log.hpp"
#include "dimensioning/dim_commands/calibration_writeback.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/preview.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/sidecar_commands.hpp"
#include "dimensioning/sync_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace asio = boost::asio;
using dimensioning::BlockMm;
using nlohmann::json;

namespace {

using dim_params::member;

const json kNull = nullptr;
const json& params_of(const Request& req) { return req.params ? *req.params : kNull; }

// Runs one flow to its end on a private event loop of the calling (blocking
// pool) thread.
template <class T>
T run_flow(asio::awaitable<T> flow) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(flow), asio::use_future);
    io.run();
    return done.get();
}

Response bad(const Request& req, std::string message) {
    return Response::err(req.id, ErrorCode::BadRequest, std::move(message));
}

dimensioning::MeasureOptions measure_options() {
    dimensioning::MeasureOptions o;
    o.sidecar = dim_action_options().sidecar;
    return o;
}

// The measuring tail: a flow error is the answer; a result gets its history
// line first.
Response measured(const Request& req, Result<nlohmann::ordered_json> result,
                  const dimensioning::SubjectMeta& subject) {
    if (!result) return bad(req, result.error());
    dim_commands::log_station_history(*result, subject);
    return Response::success(req.id, json(*result));
}

bool flag(const json& params, std::string_view key) {
    const json* m = member(params, key);
    return m && m->is_boolean() && m->get<bool>();
}

std::string now_text(const HubState& state) { return format_rfc3339_offset(state.clock->now()); }

// The simulated scene named under `scene_key`, its seed read only then.
std::optional<dimensioning::SimulatedScene> scene_of(const json& params, std::string_view scene_key,
                                                     std::string_view seed_key) {
    auto name = json_access::text(params, scene_key);
    if (!name) return std::nullopt;
    return dimensioning::SimulatedScene{std::move(*name),
                                        dim_params::seed_member(params, seed_key)};
}

}  // namespace

DimActionOptions& dim_action_options() {
    static DimActionOptions options;
    return options;
}

Response handle_dimensioning_measure(const std::shared_ptr<HubState>& state, const Request& req,
                                     const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    auto cloud_path = json_access::text(params, "cloud_path");
    auto scene = scene_of(params, "simulate_scene", "simulate_seed");
    const HubConfig config = state->config.snapshot();
    if (!cloud_path && !scene) {
        auto resolved =
            dim_params::resolve_cloud_path(std::nullopt, config.dimensioning.capture_cloud_path);
        if (!resolved) return bad(req, resolved.error());
        cloud_path = std::move(*resolved);
    }
    auto result = run_flow(dimensioning::measure_and_submit_with_station_frame(
        std::nullopt, config, *subject, std::move(cloud_path), std::move(scene), false,
        measure_options()));
    return measured(req, std::move(result), *subject);
}

Response handle_dimensioning_measure_live(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    const auto scene = scene_of(params, "capture_scene", "capture_seed");
    const HubConfig config = state->config.snapshot();
    auto result =
        run_flow(dimensioning::measure_live_and_submit(config, *subject, scene, measure_options()));
    return measured(req, std::move(result), *subject);
}

Response handle_dimensioning_measure_dual(const std::shared_ptr<HubState>& state,
                                          const Request& req, const RequestCtx&) {
    const json& params = params_of(req);
    auto subject = dim_params::subject_from_params(params);
    if (!subject) return bad(req, subject.error());
    auto a = dim_params::dual_frame_from_params(params, "cloud_path_a", "captured_at_ms_a");
    auto b = dim_params::dual_frame_from_params(params, "cloud_path_b", "captured_at_ms_b");
    auto ra =
        dim_params::dual_frame_from_params(params, "retry_cloud_path_a", "retry_captured_at_ms_a");
    auto rb =
        dim_params::dual_frame_from_params(params, "retry_cloud_path_b", "retry_captured_at_ms_b");
    std::optional<std::pair<dimensioning::DualFrame, dimensioning::DualFrame>> retry;
    if (ra.cloud_path || rb.cloud_path) retry.emplace(std::move(ra), std::move(rb));
    const HubConfig config = state->config.snapshot();
    auto result = run_flow(dimensioning::measure_dual_and_submit(
        std::move(retry), config, std::move(a), std::move(b), *subject, measure_options()));
    return measured(req, std::move(result), *subject);
}

Result<json> finish_dimensioning_calibration(const std::shared_ptr<HubState>& state,
                                             const std::string& cloud_path, BlockMm known_mm,
                                             bool check_only, bool persist, bool station_ui,
                                             bool simulated) {
    const auto sidecar = dim_action_options().sidecar;
    auto result = run_flow(dimensioning::run_calibration(state->config.snapshot(), cloud_path,
                                                         known_mm, check_only, sidecar));
    if (!result) return fail(result.error());
    bool saved = false;
    if (persist) {
        const std::string at = now_text(*state);
        auto status = state->config.write([&](HubConfig& c) -> Status {
            if (!dimensioning::apply_calibration_result(c.dimensioning, *result, at)) return {};
            auto s = c.save();
            if (s) saved = true;
            return s;
        });
        if (!status) return fail("标定结果保存失败：" + status.error());
        if (saved) spawn_calibration_writeback(state);
    }
    const json* after = member(*result, "max_err_after_mm");
    if (station_ui && persist && !check_only && after && after->is_number()) {
        auto errors = run_flow(dimensioning::run_single_trial(state->config.snapshot(), cloud_path,
                                                              known_mm, false, sidecar));
        if (errors && result->is_object()) (*result)["err_after_by_side_mm"] = *errors;
    }
    dim_commands::log_station_calibration(
        dim_commands::calibration_log_entry(*result, "a", known_mm, simulated, saved));
    return std::move(*result);
}

Response handle_dimensioning_calibrate(const std::shared_ptr<HubState>& state, const Request& req,
                                       const RequestCtx&) {
    const json params = params_of(req);
    auto cloud_path = json_access::text(params, "cloud_path");
    if (!cloud_path) return bad(req, dim_params::kCalibrateCloudMissing);
    auto known = dim_params::parse_known_mm(params);
    if (!known) return bad(req, known.error());
    auto out =
        finish_dimensioning_calibration(state, *cloud_path, *known, flag(params, "check_only"),
                                        true, flag(params, "_station_ui"), false);
    if (!out) return bad(req, out.error());
    return Response::success(req.id, std::move(*out));
}

Response handle_dimensioning_calibrate_live(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx&) {
    const json params = params_of(req);
    auto known = dim_params::parse_known_mm(params);
    if (!known) return bad(req, known.error());
    const bool check_only = flag(params, "check_only");
    auto scene = scene_of(params, "capture_scene", "capture_seed");
    std::optional<std::string> scene_name;
    if (scene) scene_name = std::move(scene->first);
    auto captured = run_flow(dimensioning::capture_station_cloud(
        state->config.snapshot(), std::move(scene_name), scene ? scene->second : 0,
        dim_action_options().sidecar));
    if (!captured) return bad(req, captured.error());
    auto out = finish_dimensioning_calibration(state, captured->path, *known, check_only,
                                               !captured->simulated, flag(params, "_station_ui"),
                                               captured->simulated);
    if (!out) return bad(req, out.error());
    if (captured->simulated && out->is_object()) {
        (*out)["calibration_source"] = "simulated";
        (*out)["scale_persisted"] = false;
        (*out)["note"] =
            "本次标定由模拟帧解算，scale 未落盘：模拟标定不许作用于真机出数；"
            "真机标定请放好真实标定块后、不带 capture_scene 再走一遍";
    }
    return Response::success(req.id, std::move(*out));
}

Response handle_dimensioning_calibrate_dual(const std::shared_ptr<HubState>& state,
                                            const Request& req, const RequestCtx&) {
    auto checked = dim_params::dual_calibration_params(params_of(req));
    if (!checked) return bad(req, checked.error());
    const auto& p = *checked;
    const auto sidecar = dim_action_options().sidecar;
    const HubConfig config = state->config.snapshot();
    json cal_a = nullptr, cal_b = nullptr, trial = nullptr;
    // A camera's block calibration, when its cloud and the block size were given.
    auto block = [&](const std::optional<std::string>& cloud, json& out) -> Status {
        if (!cloud || !p.known_mm) return {};
        auto r =
            run_flow(dimensioning::run_calibration(config, *cloud, *p.known_mm, false, sidecar));
        if (!r) return fail(r.error());
        out = std::move(*r);
        return {};
    };
    if (auto a = block(p.block_a, cal_a); !a) return bad(req, a.error());
    if (auto b = block(p.block_b, cal_b); !b) return bad(req, b.error());
    auto alignment = run_flow(
        dimensioning::run_dual_alignment(config, p.clouds_a, p.clouds_b, p.marks, sidecar));
    if (!alignment) return bad(req, alignment.error());
    if (p.trial_a && p.trial_b) {
        if (!p.known_mm) return bad(req, "融合试测（cloud_trial_a/b）须同时给 known_mm");
        std::optional<json> extrinsics;
        if (auto it = alignment->find("extrinsics"); it != alignment->end()) extrinsics = *it;
        auto t = run_flow(dimensioning::run_dual_trial_full(
            config, *p.trial_a, *p.trial_b, *p.known_mm, std::move(extrinsics), sidecar));
        if (!t) return bad(req, t.error());
        trial = std::move(*t);
    }
    const std::string at = now_text(*state);
    bool persisted = false;
    auto status = state->config.write([&](HubConfig& c) -> Status {
        bool changed = false;
        if (!cal_a.is_null())
            changed = dimensioning::apply_calibration_result(c.dimensioning, cal_a, at);
        if (!cal_b.is_null())
            changed =
                dimensioning::apply_calibration_result_b(c.dimensioning, cal_b, at) || changed;
        const json* passed = member(trial, "trial_passed");
        if (trial.is_null() || (passed && passed->is_boolean() && passed->get<bool>()))
            changed = dimensioning::apply_dual_alignment_result(c.dimensioning, *alignment, at) ||
                      changed;
        if (!changed) return {};
        auto s = c.save();
        if (s) persisted = true;
        return s;
    });
    if (!status) return bad(req, "双机标定结果保存失败：" + status.error());
    if (persisted) spawn_calibration_writeback(state);

    auto value_or_null = [](const json& obj, const char* key) {
        const json* m = member(obj, key);
        return m ? *m : json(nullptr);
    };
    json entry{{"at", now_text(*state)},
               {"route", "dual"},
               {"calibrated", value_or_null(*alignment, "aligned")},
               {"check_only", false},
               {"scale", nullptr},
               {"max_err_before_mm", nullptr},
               {"max_err_after_mm", value_or_null(*alignment, "residual_mm")},
               {"err_after_by_side_mm", value_or_null(trial, "errors_mm")},
               {"known_mm", p.known_mm_given},
               {"reject_reason", value_or_null(*alignment, "reject_reason")},
               {"trial_passed", value_or_null(trial, "trial_passed")},
               {"simulated", false},
               {"scale_persisted", persisted}};
    dim_commands::log_station_calibration(entry);
    return Response::success(req.id, json{{"calibration_a", std::move(cal_a)},
                                          {"calibration_b", std::move(cal_b)},
                                          {"alignment", std::move(*alignment)},
                                          {"trial", std::move(trial)}});
}

void spawn_calibration_writeback(const std::shared_ptr<HubState>& state) {
    // The task keeps its own reference to the state; it works on a copy
    // taken when it starts, so the round sees the calibration just saved.
    state->tasks.spawn([state] {
        const HubConfig config = state->config.snapshot();
        dim_commands::calibration_writeback_logged(config, dimensioning::sync_state_path());
    });
}

Response handle_dimensioning_flush_queue(const std::shared_ptr<HubState>& state, const Request& req,
                                         const RequestCtx&) {
    const HubConfig config = state->config.snapshot();
    auto out = dim_commands::flush_pass(config, dimensioning::queue_path());
    return Response::success(req.id, out.to_json());
}

void spawn_background_flush(const std::shared_ptr<HubState>& state) {
    state->tasks.spawn([state] {
        const HubConfig config = state->config.snapshot();
        (void)dim_commands::flush_pass_unless_running(config, dimensioning::queue_path());
    });
}

Result<json> ui_dimensioning_call(const std::shared_ptr<HubState>& state, const std::string& action,
                                  json params) {
    using Handler =
        Response (*)(const std::shared_ptr<HubState>&, const Request&, const RequestCtx&);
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
    if (params.is_object()) params["_station_ui"] = true;
    Request req{"station-ui", action, std::nullopt, std::move(params)};
    const ConnectionResources connection;
    const std::optional<std::string> no_origin;
    Response resp = handler(state, req, RequestCtx{connection, no_origin});
    if (resp.ok) return resp.data ? std::move(*resp.data) : json(nullptr);
    if (resp.error) return fail(resp.error->message);
    return fail("量方动作失败");
}

Result<json> ui_dimensioning_measure(const std::shared_ptr<HubState>& state, json params) {
    return ui_dimensioning_call(state, "dimensioning.measure", std::move(params));
}

Result<json> ui_dimensioning_preview(const std::shared_ptr<HubState>& state) {
    auto captured = run_flow(dimensioning::capture_station_cloud(
        state->config.snapshot(), std::nullopt, 0, dim_action_options().sidecar));
    if (!captured) return fail(captured.error());
    auto bytes = read_file(captured->path);
    if (!bytes) return fail("读取采集点云失败：" + bytes.error().message());
    auto points = dim_commands::parse_npy_points(*bytes);
    if (!points) return fail(points.error());
    auto jpeg = dim_commands::render_topdown_preview_jpeg_b64(*points);
    if (!jpeg) return fail(dim_commands::kPreviewTooSparse);
    return json{{"jpeg_b64", std::move(*jpeg)},
                {"point_count", points->size()},
                {"simulated", captured->simulated}};
}

Result<json> ui_dimensioning_flush_queue(const std::shared_ptr<HubState>& state, json params) {
    return ui_dimensioning_call(state, "dimensioning.flush_queue", std::move(params));
}

}  // namespace plenwarth
