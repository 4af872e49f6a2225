/*
 * Carries out the station's measuring, calibrating, queue and preview actions by running coroutine
 * flows to completion on the calling thread. Measurements work on the caller's configuration and,
 * apart from cloud requests, pass through with_history. Calibrations run the sidecar on snapshots
 * first and take the configuration for writing only afterwards, to apply and save the outcome. The
 * calibration log line comes after the save, because it records whether the save happened.
 */
#include "dimensioning/station_actions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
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
#include "dimensioning/dual_alignment.hpp"
#include "dimensioning/dual_flow.hpp"
#include "dimensioning/measure_flow.hpp"
#include "dimensioning/sidecar_calibration.hpp"
#include "dimensioning/sidecar_commands.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth::dimensioning {

namespace asio = boost::asio;
using json_access::member;
using nlohmann::json;

namespace {

// Runs one flow to its end on a private event loop of the calling thread.
template <class T>
T run_flow(asio::awaitable<T> flow) {
    // The loop is private to this call, so run() returns once the flow and its pending work are
    // done, and get() then has its value ready. An exception that leaves the flow is rethrown
    // here, on the calling thread.
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(flow), asio::use_future);
    io.run();
    return done.get();
}

MeasureOptions measure_options(const SidecarRunOptions& sidecar) {
    MeasureOptions o;
    o.sidecar = sidecar;
    return o;
}

// The measuring tail: a flow error is the answer; a result gets its history
// line first.
Result<nlohmann::ordered_json> with_history(Result<nlohmann::ordered_json> result,
                                            const SubjectMeta& subject) {
    // A failed flow leaves no history line. A parcel the sidecar rejected is still a result, so it
    // gets one.
    if (result) dim_commands::log_station_history(*result, subject);
    return result;
}

std::string now_text(const Clock& clock) { return format_rfc3339_offset(clock.now()); }

// The shared tail of the single-camera calibrations: the sidecar run, the
// outcome applied to camera A and saved (`persist`), the write-back started,
// the trial for the station window, the log line.
Result<json> finish_calibration(CalibrationContext& ctx, const std::string& cloud_path,
                                BlockMm known_mm, bool check_only, bool persist, bool station_ui,
                                bool simulated) {
    const auto& sidecar = ctx.sidecar;
    // The snapshot is a temporary that lives to the end of this full expression. run_flow finishes
    // the flow within it, so the flow may safely hold a reference to the configuration.
    auto result =
        run_flow(run_calibration(ctx.config.snapshot(), cloud_path, known_mm, check_only, sidecar));
    if (!result) return fail(result.error());
    bool saved = false;
    if (persist) {
        const std::string at = now_text(ctx.clock);
        auto status = ctx.config.write([&](HubConfig& c) -> Status {
            // An outcome that changes nothing returns success without saving. saved then stays
            // false, so on_saved is not called and the log line says nothing was stored.
            if (!apply_calibration_result(c.dimensioning, *result, at)) return {};
            auto s = c.save();
            if (s) saved = true;
            return s;
        });
        if (!status) return fail("标定结果保存失败：" + status.error());
        // Called after write has returned, not inside its callback, so the hook does not run in
        // the middle of the configuration update.
        if (saved && ctx.on_saved) ctx.on_saved();
    }
    const json* after = member(*result, "max_err_after_mm");
    // A numeric max_err_after_mm is what marks the calibration as accepted here; a missing or null
    // one skips the trial.
    if (station_ui && persist && !check_only && after && after->is_number()) {
        // A new snapshot is taken so that the trial works with the scale that may just have been
        // saved. The trial is an extra: when it yields nothing, the field is left out and the
        // calibration still succeeds.
        auto errors =
            run_flow(run_single_trial(ctx.config.snapshot(), cloud_path, known_mm, false, sidecar));
        if (errors && result->is_object()) (*result)["err_after_by_side_mm"] = *errors;
    }
    // Logged after the trial so that the entry is built from a result that already holds the
    // errors by side.
    dim_commands::log_station_calibration(
        dim_commands::calibration_log_entry(*result, "a", known_mm, simulated, saved));
    return std::move(*result);
}

}  // namespace

Result<nlohmann::ordered_json> station_measure(const HubConfig& config, const SubjectMeta& subject,
                                               std::optional<std::string> cloud_path,
                                               std::optional<SimulatedScene> scene,
                                               const SidecarRunOptions& sidecar) {
    // The configured capture path is only a fallback. With a cloud path or a scene given it is not
    // consulted, so a missing setting does not matter then.
    if (!cloud_path && !scene) {
        auto resolved = resolve_cloud_path(std::nullopt, config.dimensioning.capture_cloud_path);
        if (!resolved) return fail(resolved.error());
        cloud_path = std::move(*resolved);
    }
    return with_history(run_flow(measure_and_submit_with_station_frame(
                            std::nullopt, config, subject, std::move(cloud_path), std::move(scene),
                            false, measure_options(sidecar))),
                        subject);
}

Result<nlohmann::ordered_json> station_measure_live(const HubConfig& config,
                                                    const SubjectMeta& subject,
                                                    std::optional<SimulatedScene> capture_scene,
                                                    const SidecarRunOptions& sidecar) {
    return with_history(run_flow(measure_live_and_submit(config, subject, std::move(capture_scene),
                                                         measure_options(sidecar))),
                        subject);
}

Result<nlohmann::ordered_json> station_measure_dual(
    const HubConfig& config, const SubjectMeta& subject, DualFrame a, DualFrame b,
    std::optional<std::pair<DualFrame, DualFrame>> retry, const SidecarRunOptions& sidecar) {
    // The retry pair goes first in the flow's parameters although it comes last in this
    // function's. Without one the flow gets an empty optional.
    return with_history(
        run_flow(measure_dual_and_submit(std::move(retry), config, std::move(a), std::move(b),
                                         subject, measure_options(sidecar))),
        subject);
}

Result<json> measure_for_request(const HubConfig& config, const SubjectMeta& subject,
                                 const std::string& cloud_path,
                                 std::optional<std::string> station_frame) {
    // The result does not go through with_history, and leaving out the last argument keeps the
    // flow's default options.
    auto r = run_flow(measure_and_submit_with_station_frame(
        std::move(station_frame), config, subject, cloud_path, std::nullopt, false));
    if (!r) return std::unexpected(r.error());
    // The flow's object keeps insertion order, while json sorts its keys. Writing it out and
    // parsing it again converts between the two types at every depth.
    return json::parse(r->dump());
}

Result<json> station_calibrate(CalibrationContext& ctx, const std::string& cloud_path,
                               BlockMm known_mm, bool check_only, bool station_ui) {
    // Persisting is always on here, even for check_only; whether anything is then stored is up to
    // apply_calibration_result.
    return finish_calibration(ctx, cloud_path, known_mm, check_only, true, station_ui, false);
}

Result<json> station_calibrate_live(CalibrationContext& ctx, BlockMm known_mm, bool check_only,
                                    bool station_ui, std::optional<SimulatedScene> capture_scene) {
    std::optional<std::string> scene_name;
    // Only the name is moved out. The optional still holds a value and its second member is
    // untouched, so both can be read in the capture call below.
    if (capture_scene) scene_name = std::move(capture_scene->first);
    auto captured =
        run_flow(capture_station_cloud(ctx.config.snapshot(), std::move(scene_name),
                                       capture_scene ? capture_scene->second : 0, ctx.sidecar));
    if (!captured) return fail(captured.error());
    // Persist is the opposite of simulated. A simulated capture therefore skips the save, the
    // on_saved call and the trial by side, but still gets its log line, marked as simulated.
    auto out = finish_calibration(ctx, captured->path, known_mm, check_only, !captured->simulated,
                                  station_ui, captured->simulated);
    if (!out) return out;
    // These members are added after the log line was written, so they appear only in the answer.
    // The capture's own simulated flag decides, not whether the caller passed a scene.
    if (captured->simulated && out->is_object()) {
        (*out)["calibration_source"] = "simulated";
        (*out)["scale_persisted"] = false;
        (*out)["note"] =
            "本次标定由模拟帧解算，scale 未落盘：模拟标定不许作用于真机出数；"
            "真机标定请放好真实标定块后、不带 capture_scene 再走一遍";
    }
    return out;
}

Result<json> station_calibrate_dual(CalibrationContext& ctx, const DualCalibration& p) {
    const auto& sidecar = ctx.sidecar;
    // All the sidecar runs below share this one copy, so a change made elsewhere meanwhile cannot
    // mix settings within one calibration. Nothing is stored until every run has succeeded; an
    // early failure leaves the configuration as it was.
    const HubConfig config = ctx.config.snapshot();
    // Null means that the step did not run. The write and the log entry below test for it, and the
    // answer passes it on.
    json cal_a = nullptr, cal_b = nullptr, trial = nullptr;
    // A camera's block calibration, when its cloud and the block size were given.
    auto block = [&](const std::optional<std::string>& cloud, json& out) -> Status {
        // A missing cloud or block size is not an error: the step succeeds and leaves its output
        // null.
        if (!cloud || !p.known_mm) return {};
        auto r = run_flow(run_calibration(config, *cloud, *p.known_mm, false, sidecar));
        if (!r) return fail(r.error());
        out = std::move(*r);
        return {};
    };
    if (auto a = block(p.block_a, cal_a); !a) return fail(a.error());
    if (auto b = block(p.block_b, cal_b); !b) return fail(b.error());
    auto alignment = run_flow(run_dual_alignment(config, p.clouds_a, p.clouds_b, p.marks, sidecar));
    if (!alignment) return fail(alignment.error());
    if (p.trial_a && p.trial_b) {
        // Both trial clouds are needed to get here; with only one the trial is skipped without a
        // message.
        if (!p.known_mm) return fail("融合试测（cloud_trial_a/b）须同时给 known_mm");
        std::optional<json> extrinsics;
        // The new alignment is not saved yet, so its extrinsics are handed to the trial directly.
        // Without them the trial gets an empty optional.
        if (auto it = alignment->find("extrinsics"); it != alignment->end()) extrinsics = *it;
        auto t = run_flow(run_dual_trial_full(config, *p.trial_a, *p.trial_b, *p.known_mm,
                                              std::move(extrinsics), sidecar));
        if (!t) return fail(t.error());
        trial = std::move(*t);
    }
    const std::string at = now_text(ctx.clock);
    bool persisted = false;
    auto status = ctx.config.write([&](HubConfig& c) -> Status {
        bool changed = false;
        if (!cal_a.is_null()) changed = apply_calibration_result(c.dimensioning, cal_a, at);
        // The apply call stands before the or on purpose. Written as changed || apply, a change to
        // camera A would short-circuit and camera B's outcome would never be applied; the
        // alignment below follows the same rule.
        if (!cal_b.is_null())
            changed = apply_calibration_result_b(c.dimensioning, cal_b, at) || changed;
        const json* passed = member(trial, "trial_passed");
        // With no trial the alignment is applied as it is. After a trial, trial_passed must be the
        // boolean true; a missing or false value keeps the alignment out, while the block scales
        // above are still saved.
        if (trial.is_null() || (passed && passed->is_boolean() && passed->get<bool>()))
            changed = apply_dual_alignment_result(c.dimensioning, *alignment, at) || changed;
        if (!changed) return {};
        auto s = c.save();
        if (s) persisted = true;
        return s;
    });
    if (!status) return fail("双机标定结果保存失败：" + status.error());
    if (persisted && ctx.on_saved) ctx.on_saved();

    // Gives every log entry the same keys, with null where a step did not run or did not report
    // the member.
    auto value_or_null = [](const json& obj, const char* key) {
        const json* m = member(obj, key);
        return m ? *m : json(nullptr);
    };
    json entry{{"at", now_text(ctx.clock)},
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
    // The moves come last because the log entry above copies its values out of alignment and
    // trial.
    return json{{"calibration_a", std::move(cal_a)},
                {"calibration_b", std::move(cal_b)},
                {"alignment", std::move(*alignment)},
                {"trial", std::move(trial)}};
}

json station_flush(const HubConfig& config) {
    return dim_commands::flush_pass(config, queue_path()).to_json();
}

void station_flush_unless_running(const HubConfig& config) {
    (void)dim_commands::flush_pass_unless_running(config, queue_path());
}

void station_calibration_writeback(const HubConfig& config) {
    dim_commands::calibration_writeback_logged(config, sync_state_path());
}

void station_queue_remove_stale_temporary() {
    queue_remove_stale_temporary(queue_path());
    // Marks the counts as due only after the leftover file is gone; the counting itself is left to
    // station_queue_settle_at_start.
    queue_count_due(queue_path());
}

void station_queue_settle_at_start() { queue_settle_at_start(queue_path()); }

Result<json> station_preview(const HubConfig& config, const SidecarRunOptions& sidecar) {
    // No scene name is passed, so the preview asks for an ordinary capture. The simulated flag in
    // the answer is taken from what the capture reports.
    auto captured = run_flow(capture_station_cloud(config, std::nullopt, 0, sidecar));
    if (!captured) return fail(captured.error());
    auto bytes = read_file(captured->path);
    if (!bytes) return fail("读取采集点云失败：" + bytes.error().message());
    auto points = dim_commands::parse_npy_points(*bytes);
    if (!points) return fail(points.error());
    auto jpeg = dim_commands::render_topdown_preview_jpeg_b64(*points);
    // The renderer gives no reason when it returns nothing, so the operator gets the fixed message
    // for too few points. point_count below is the number of points parsed from the file.
    if (!jpeg) return fail(dim_commands::kPreviewTooSparse);
    return json{{"jpeg_b64", std::move(*jpeg)},
                {"point_count", points->size()},
                {"simulated", captured->simulated}};
}

}  // namespace plenwarth::dimensioning
