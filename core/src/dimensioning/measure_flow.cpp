/*
 * Carries one measurement from the point cloud to a submitted record or a rejection that stays
 * local. Both public entries end in measure_and_submit_with_station_frame; the live one first
 * captures a cloud and hands over its path and whether it was simulated. That function checks the
 * station, awaits the sidecar and passes an accepted answer on to build_and_submit, which makes
 * the record and runs the blocking submission elsewhere. Config and subject travel by reference
 * through every coroutine, so the caller must keep both alive until the awaited result arrives.
 */
#include "dimensioning/measure_flow.hpp"

#include <cmath>

#include "base/async_wait.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/config_warning.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_commands.hpp"

namespace plenwarth::dimensioning {

namespace {

// The sidecar's scene name (none without a scene) and seed (0 then).
std::pair<std::optional<std::string>, std::int64_t> scene_args(
    const std::optional<SimulatedScene>& scene) {
    if (!scene) return {std::nullopt, 0};
    return {scene->first, scene->second};
}

}  // namespace

// A counter set in the hooks replaces the station's stats file; the two are never both written for
// one outcome.
void count_outcome(const SubmitHooks& hooks, std::string_view outcome) {
    if (hooks.count)
        hooks.count(outcome);
    else
        dim_dispatch::bump_monthly_count(stats_file(), outcome);
}

// The object is built as a plain json, which sorts its keys, and only then turned into an
// ordered_json. The keys therefore come out ascending, from "confidence" to "simulated", whatever
// the order of the assignments here.
nlohmann::ordered_json rejection_result(const SidecarMeasurement& m, bool simulated) {
    const std::string reason = m.reject_reason.value_or("");
    nlohmann::json out = nlohmann::json::object();
    out["measured"] = false;
    out["reject_reason"] = reason;
    out["reject_message"] = reject_message(reason);
    // JSON has no NaN or infinity, so a confidence that is not finite becomes an explicit null.
    out["confidence"] =
        std::isfinite(m.confidence) ? nlohmann::json(m.confidence) : nlohmann::json();
    out["flags"] = m.flags;
    out["diagnostics"] = nlohmann::json(m.diagnostics);
    out["simulated"] = simulated;
    return nlohmann::ordered_json(out);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_and_submit_with_station_frame(
    std::optional<std::string> station_frame, const HubConfig& config, const SubjectMeta& subject,
    std::optional<std::string> cloud_path, std::optional<SimulatedScene> scene,
    bool capture_simulated, MeasureOptions options) {
    const auto& section = config.dimensioning;
    // The checks run from the plainest refusal to the most specific, and the first that applies is
    // the one told. All of them come before the sidecar is started.
    if (!section.enabled) co_return fail(kStationDisabled);
    if (auto warning = config_warning(section)) co_return fail(*warning);
    if (auto gate = hiprec_measure_gate(section)) co_return fail(*gate);
    // A capture may have been simulated although no scene is passed here, so either sign marks the
    // result.
    const bool simulated = scene.has_value() || capture_simulated;

    auto args = scene_args(scene);
    auto measured =
        co_await sidecar_measure_scaled(section, std::move(cloud_path), std::move(args.first),
                                        args.second, section.calibration.scale, options.sidecar);
    if (!measured) co_return fail(measured.error());
    const SidecarMeasurement m = std::move(*measured);
    // A rejection is a successful Result with `measured` false, not an error; errors are kept for
    // runs that gave no answer. It is counted here because it never reaches the submission.
    if (!m.ok) {
        count_outcome(options.hooks, "rejected");
        co_return rejection_result(m, simulated);
    }

    const auto clock = options.submit.clock ? options.submit.clock : system_clock();
    // The clock is read once, after the sidecar has finished, so the calibration state and the
    // record's time rest on the same instant.
    const UtcTime now = clock->now();
    const bool hiprec = section.camera_mode == "hiprec";
    std::vector<std::string> extra_flags;
    if (simulated) extra_flags.emplace_back("simulated");
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    if (simulated) extra["simulated"] = true;
    // Named locals, not temporaries, go into the coroutine's by-value parameters.
    std::string method = hiprec ? std::string("hiprec_static") : section.method;
    std::optional<std::string> device_id = section.device_id;
    const CalibrationState state = calibration_state(section, now);
    // The co_await keeps this frame, and with it `m` and `options`, alive while build_and_submit
    // works on references to them.
    co_return co_await build_and_submit(config, m, subject, state, now, std::move(method),
                                        std::move(device_id), std::move(extra_flags),
                                        std::move(station_frame), std::move(extra), options);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> build_and_submit(
    const HubConfig& config, const SidecarMeasurement& m, const SubjectMeta& subject,
    CalibrationState state, UtcTime now, std::string method, std::optional<std::string> device_id,
    std::vector<std::string> extra_flags, std::optional<std::string> station_frame,
    nlohmann::ordered_json extra_keys, const MeasureOptions& options) {
    const auto& section = config.dimensioning;
    // One reference is drawn per call and goes into both the record and the submit input, so the
    // two always agree.
    const std::string client_ref = uuid_v4();
    // These pictures serve here only to name the kinds in the record. The station frame is copied
    // rather than moved, because the submit input takes the original further down.
    EvidenceJpegs jpegs = EvidenceJpegs::from_sidecar(m.evidence);
    if (station_frame) jpegs.station = *station_frame;

    SubmitInput in;
    in.client_ref = client_ref;
    in.record =
        build_payload_full(section, m, subject, state, client_ref, format_rfc3339_offset(now),
                           false, method, device_id, extra_flags, jpegs.kinds());
    in.station_frame = std::move(station_frame);
    // The input borrows config, measurement and subject as plain pointers; they must stay valid
    // until the blocking work is done.
    in.config = &config;
    in.sidecar = &m;
    in.subject = &subject;
    in.extra = std::move(extra_keys);
    in.measured_at = now;
    in.calibration = state;
    // The upload, the deliveries and the outputs block: off the caller's thread.
    co_return co_await run_blocking(
        [&in, &options] { return submit_built_payload(in, options.hooks, options.submit); });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_and_submit(
    const HubConfig& config, const SubjectMeta& subject, std::optional<std::string> cloud_path,
    std::optional<SimulatedScene> scene, MeasureOptions options) {
    std::optional<std::string> no_frame;
    co_return co_await measure_and_submit_with_station_frame(
        std::move(no_frame), config, subject, std::move(cloud_path), std::move(scene), false,
        std::move(options));
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_live_and_submit(
    const HubConfig& config, const SubjectMeta& subject,
    std::optional<SimulatedScene> capture_scene, MeasureOptions options) {
    // The gate is asked before the capture, so a closed gate costs no camera run; the shared flow
    // asks it again later.
    if (auto gate = hiprec_measure_gate(config.dimensioning)) co_return fail(*gate);
    auto args = scene_args(capture_scene);
    auto captured =
        co_await capture_station_cloud(config, std::move(args.first), args.second, options.sidecar);
    if (!captured) co_return fail(captured.error());
    // Named locals, not temporaries, go into the coroutine's by-value parameters.
    std::optional<std::string> no_frame;
    std::optional<std::string> path = captured->path;
    // The captured file is already the cloud to measure, so no scene goes along. Passing one would
    // ask the sidecar for a simulation besides the file; the simulated mark travels by its own
    // flag.
    std::optional<SimulatedScene> no_scene;
    const bool simulated = captured->simulated;
    co_return co_await measure_and_submit_with_station_frame(std::move(no_frame), config, subject,
                                                             std::move(path), std::move(no_scene),
                                                             simulated, std::move(options));
}

}  // namespace plenwarth::dimensioning
