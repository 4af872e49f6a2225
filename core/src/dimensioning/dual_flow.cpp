/*
 * Measures with a two-camera station and submits the result, falling back to one camera when the
 * pair cannot be used. dual_route picks the route from the calibration and alignment states and
 * from which frames have a cloud. measure_dual_and_submit follows it: a blocked route ends in a
 * rejection object, a fused one needs a pair captured in step, and a degraded one measures a
 * single cloud with that camera's scale. Good measurements go on to build_and_submit. Refusals are
 * successful Results with `measured` false, and error Results are kept for settings, missing
 * clouds and failed sidecar runs.
 */
#include "dimensioning/dual_flow.hpp"

#include "config/config.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_state.hpp"
#include "dimensioning/config_warning.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_commands.hpp"

namespace plenwarth::dimensioning {

namespace {

DualRoute degraded(std::string camera, std::string reason) {
    return {DualRoute::Kind::Degraded, std::move(camera), std::move(reason)};
}

DualRoute blocked(std::string reason) { return {DualRoute::Kind::Blocked, {}, std::move(reason)}; }

constexpr const char* kNotDual =
    "量方工位不是双机模式（dimensioning.camera_mode 不是 "
    "dual_diag）：请用单机测量，或先在工位设置里切换为双机";

constexpr const char* kFusedCloudMissing = "双机融合路点云缺失，请重试";
constexpr const char* kDegradedCloudMissing = "双机降级路点云缺失，请重试";
constexpr const char* kSyncFailed = "sync_failed";

// For refusals decided before the sidecar has run, when there is no measurement record to
// describe; sidecar_rejection covers the ones the sidecar itself gives.
nlohmann::json base_rejection(std::string_view reason) {
    nlohmann::json out = nlohmann::json::object();
    out["measured"] = false;
    out["camera_mode"] = "dual_diag";
    out["reject_reason"] = std::string(reason);
    out["reject_message"] = reject_message(reason);
    return out;
}

// The single flow's rejection object without its simulated mark, for the dual mode.
nlohmann::json sidecar_rejection(const SidecarMeasurement& m) {
    nlohmann::json out = nlohmann::json(rejection_result(m, false));
    out.erase("simulated");
    out["camera_mode"] = "dual_diag";
    return out;
}

}  // namespace

// Decides in order of calibration, alignment, frames. With both calibrations valid, the alignment
// not valid, `primary_camera` "b" and only frame a present, the result is degraded to "a" with
// "primary_frame_missing". A degraded route names only a camera that is calibrated and has a
// frame.
DualRoute dual_route(const DimensioningSection& section, UtcTime now, bool frame_a, bool frame_b) {
    const bool good_a = calibration_state(section, now) == CalibrationState::Valid;
    const bool good_b = calibration_state_b(section, now) == CalibrationState::Valid;
    if (!good_a && !good_b) return blocked("calibration_not_valid");
    // Exactly one camera is calibrated. Its frame alone matters: a frame from the other camera
    // cannot stand in, even if that one is the primary.
    if (good_a != good_b) {
        const bool frame = good_a ? frame_a : frame_b;
        if (frame) return degraded(good_a ? "a" : "b", "peer_calibration_not_valid");
        return blocked("no_usable_frame");
    }
    // With a valid alignment the primary camera plays no part in the choice: both frames are
    // fused, or the one that is there is used.
    if (dual_alignment_state(section, now) == CalibrationState::Valid) {
        if (frame_a && frame_b) return {DualRoute::Kind::Fused, {}, {}};
        if (frame_a) return degraded("a", "peer_camera_missing");
        if (frame_b) return degraded("b", "peer_camera_missing");
        return blocked("no_frames");
    }
    // Both cameras are calibrated but their clouds cannot be joined without a valid alignment, so
    // one is measured alone, the primary first.
    const bool primary_b = section.primary_camera == "b";
    const bool primary_frame = primary_b ? frame_b : frame_a;
    const bool other_frame = primary_b ? frame_a : frame_b;
    if (primary_frame) return degraded(primary_b ? "b" : "a", "alignment_not_valid");
    if (other_frame) return degraded(primary_b ? "a" : "b", "primary_frame_missing");
    return blocked("no_usable_frame");
}

bool in_step(const DualFrame& a, const DualFrame& b) {
    if (!a.captured_at_ms || !b.captured_at_ms) return false;
    // The difference is taken in 128 bits, so that times far apart cannot overflow the subtraction
    // or the negation. Times 1000 and 1200 are in step, 1000 and 1201 are not.
    const __int128 d = static_cast<__int128>(*a.captured_at_ms) - *b.captured_at_ms;
    return (d < 0 ? -d : d) <= kDualSyncMs;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> measure_dual_and_submit(
    std::optional<std::pair<DualFrame, DualFrame>> retry, const HubConfig& config, DualFrame a,
    DualFrame b, const SubjectMeta& subject, MeasureOptions options) {
    // The settings are checked before a route is chosen; a failure here is an error and counts no
    // outcome.
    const auto& section = config.dimensioning;
    if (!section.enabled) co_return fail(kStationDisabled);
    if (section.camera_mode != "dual_diag") co_return fail(kNotDual);
    if (auto warning = config_warning(section)) co_return fail(*warning);

    const auto clock = options.submit.clock ? options.submit.clock : system_clock();
    // The time is read once and used for the route, the reported states and the submission, so a
    // calibration that expires during the run cannot make them disagree.
    const UtcTime now = clock->now();
    const DualRoute route =
        dual_route(section, now, a.cloud_path.has_value(), b.cloud_path.has_value());

    if (route.kind == DualRoute::Kind::Blocked) {
        count_outcome(options.hooks, "rejected");
        auto out = base_rejection(route.reason);
        // The three states are added so that the reader of a blocked result can tell which
        // calibration or alignment stands in the way.
        out["calibration_state"] = std::string(state_text(calibration_state(section, now)));
        out["calibration_state_b"] = std::string(state_text(calibration_state_b(section, now)));
        out["dual_alignment_state"] = std::string(state_text(dual_alignment_state(section, now)));
        co_return nlohmann::ordered_json(out);
    }

    if (route.kind == DualRoute::Kind::Fused) {
        bool retried = false;
        const DualFrame* fa = &a;
        const DualFrame* fb = &b;
        if (!in_step(a, b)) {
            // The retry pair is looked at only when the first pair is out of step, and it replaces
            // both frames together; mixing one frame from each pair would undo the check.
            if (retry && in_step(retry->first, retry->second)) {
                fa = &retry->first;
                fb = &retry->second;
                retried = true;
            } else {
                count_outcome(options.hooks, "rejected");
                co_return nlohmann::ordered_json(base_rejection(kSyncFailed));
            }
        }
        // The route was chosen from the clouds of `a` and `b`, which says nothing about the retry
        // pair, so the clouds in use are checked again.
        if (!fa->cloud_path || !fb->cloud_path) co_return fail(kFusedCloudMissing);
        auto measured = co_await sidecar_measure_dual(section, *fa->cloud_path, *fb->cloud_path,
                                                      options.sidecar);
        if (!measured) co_return fail(measured.error());
        const SidecarMeasurement m = std::move(*measured);
        if (!m.ok) {
            count_outcome(options.hooks, "rejected");
            co_return nlohmann::ordered_json(sidecar_rejection(m));
        }
        nlohmann::ordered_json extra = nlohmann::ordered_json::object();
        extra["camera_mode"] = "dual_diag";
        // These keys travel with the submitted record; `sync_retried` appears only when the retry
        // pair was measured.
        extra["dual"] = true;
        if (retried) extra["sync_retried"] = true;
        const bool primary_b = section.primary_camera == "b";
        // The dual routes announce no evidence pictures, so none are held.
        SidecarMeasurement without_pictures = m;
        without_pictures.evidence.reset();
        std::string method = "static_dual_diag";
        std::optional<std::string> device_id = primary_b ? section.device_id_b : section.device_id;
        std::vector<std::string> flags;
        std::optional<std::string> no_frame;
        // Valid can be passed as it is, since dual_route returns Fused only when both calibrations
        // are valid.
        co_return co_await build_and_submit(
            config, without_pictures, subject, CalibrationState::Valid, now, std::move(method),
            std::move(device_id), std::move(flags), std::move(no_frame), std::move(extra), options);
    }

    // Degraded to one camera.
    const bool on_b = route.camera == "b";
    const DualFrame& frame = on_b ? b : a;
    // Scale, state and device id must come from the same camera as the cloud, so all of them
    // follow `on_b`.
    const double scale = on_b ? section.calibration_b.scale : section.calibration.scale;
    const CalibrationState state =
        on_b ? calibration_state_b(section, now) : calibration_state(section, now);
    if (!frame.cloud_path) co_return fail(kDegradedCloudMissing);
    auto measured = co_await sidecar_measure_scaled(section, frame.cloud_path, std::nullopt, 0,
                                                    scale, options.sidecar);
    if (!measured) co_return fail(measured.error());
    const SidecarMeasurement m = std::move(*measured);
    // Generic because the rejection is a json and the submitted extra an ordered_json; both get
    // the same three keys.
    const auto degraded_keys = [&](auto& out) {
        out["dual_degraded"] = true;
        out["degraded_reason"] = route.reason;
        out["degraded_camera"] = route.camera;
    };
    if (!m.ok) {
        count_outcome(options.hooks, "rejected");
        auto out = sidecar_rejection(m);
        degraded_keys(out);
        co_return nlohmann::ordered_json(out);
    }
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    extra["camera_mode"] = "dual_diag";
    degraded_keys(extra);
    SidecarMeasurement without_pictures = m;
    without_pictures.evidence.reset();
    std::vector<std::string> flags;
    // The record carries the method of a single top camera, so this flag marks that it came from a
    // dual station.
    flags.emplace_back("dual_degraded");
    std::string method = "static_top";
    std::optional<std::string> device_id = on_b ? section.device_id_b : section.device_id;
    std::optional<std::string> no_frame;
    co_return co_await build_and_submit(config, without_pictures, subject, state, now,
                                        std::move(method), std::move(device_id), std::move(flags),
                                        std::move(no_frame), std::move(extra), options);
}

}  // namespace plenwarth::dimensioning
