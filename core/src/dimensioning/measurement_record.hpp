#pragma once
// The measurement record: the one JSON object that describes an accepted
// measurement towards the cloud, the offline queues and the local outputs;
// and the operator text of a reject reason code.
//
// The record's keys come out in ascending byte order when written (compact),
// 19 always and "evidence_upload_kinds" only when kinds are announced:
// calibration_state, client_ref, confidence, delayed, device_id,
// [evidence_upload_kinds], flags, height_mm, length_mm, measured_at, method,
// pallet_base_mm, source ("station"), station_code, subject_code, subject_ref,
// subject_type, true_volume_cm3, weight_g, width_mm.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dimensioning/calibration_state.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

struct SidecarMeasurement;

// SubjectMeta and round_whole: station_types.hpp.

// The record. Pure: reads no disk or clock and cannot fail.
// - whole millimetres and cubic centimetres are null when absent or not
//   positive once rounded; `pallet_base_mm` only for subject type "pallet";
// - flags: the sidecar's, then "overhang" (pallets whose larger excess over
//   the pallet is above the threshold), "over_height" (above a set limit),
//   then `extra_flags`, none repeated;
// - confidence: capped at `confidence_threshold` unless the calibration is
//   valid, then kept to three decimals (null when not finite);
// - "calibration_state": "valid", else "stale".
nlohmann::ordered_json build_payload_full(
    const DimensioningSection& section, const SidecarMeasurement& sidecar,
    const SubjectMeta& subject, CalibrationState calibration, const std::string& client_ref,
    const std::string& measured_at, bool delayed, const std::string& method,
    const std::optional<std::string>& device_id, const std::vector<std::string>& extra_flags,
    const std::vector<std::string>& evidence_kinds);

// build_payload_full with the configured method and device and no extra flags.
nlohmann::ordered_json build_payload(const DimensioningSection& section,
                                     const SidecarMeasurement& sidecar, const SubjectMeta& subject,
                                     CalibrationState calibration, const std::string& client_ref,
                                     const std::string& measured_at, bool delayed,
                                     const std::vector<std::string>& evidence_kinds);

// The text for a `reject_reason` code of the sidecar or of the dual route
// (matched exactly); a general retry text for any other code, "" included.
std::string reject_message(std::string_view code);

}  // namespace plenwarth::dimensioning
