#include "dimensioning/dual_flow.hpp"

#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_state.hpp"

namespace plenwarth::dimensioning {

namespace {

DualRoute degraded(std::string camera, std::string reason) {
    return {DualRoute::Kind::Degraded, std::move(camera), std::move(reason)};
}

DualRoute blocked(std::string reason) { return {DualRoute::Kind::Blocked, {}, std::move(reason)}; }

}  // namespace

DualRoute dual_route(const DimensioningSection& section, UtcTime now, bool frame_a, bool frame_b) {
    const bool good_a = calibration_state(section, now) == CalibrationState::Valid;
    const bool good_b = calibration_state_b(section, now) == CalibrationState::Valid;
    if (!good_a && !good_b) return blocked("calibration_not_valid");
    if (good_a != good_b) {
        const bool frame = good_a ? frame_a : frame_b;
        if (frame) return degraded(good_a ? "a" : "b", "peer_calibration_not_valid");
        return blocked("no_usable_frame");
    }
    if (dual_alignment_state(section, now) == CalibrationState::Valid) {
        if (frame_a && frame_b) return {DualRoute::Kind::Fused, {}, {}};
        if (frame_a) return degraded("a", "peer_camera_missing");
        if (frame_b) return degraded("b", "peer_camera_missing");
        return blocked("no_frames");
    }
    const bool primary_b = section.primary_camera == "b";
    const bool primary_frame = primary_b ? frame_b : frame_a;
    const bool other_frame = primary_b ? frame_a : frame_b;
    if (primary_frame) return degraded(primary_b ? "b" : "a", "alignment_not_valid");
    if (other_frame) return degraded(primary_b ? "a" : "b", "primary_frame_missing");
    return blocked("no_usable_frame");
}

}  // namespace plenwarth::dimensioning
