#pragma once
// The measuring sidecar's answers as typed records.
//
// Each record reads from the parsed JSON value of the answer line
// (run_sidecar gives it: object members sorted by key, a repeated key already
// reduced to its later value) by the shared record reader:
// - an object by key, unknown keys skipped unread; the first value of the
//   wrong kind ends the read, and only then is a missing required member
//   named ("missing field `ok`");
// - an array by position, in the member order below; too few elements fail
//   with "invalid length 5, expected struct SidecarMeasurement with 11
//   elements", too many with "invalid length 12, expected fewer elements in
//   array";
// - anything else with "invalid type: integer `3`, expected struct
//   SidecarMeasurement".
// Optional members read null as absent. Reads are pure; callers put their
// own prefix before the failure text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/record_usize.hpp"
#include "base/result.hpp"

namespace plenwarth::dimensioning {

// One raw picture: `width` × `height` pixels, rows from the top, three bytes
// (red, green, blue) per pixel, as standard Base64. Checked only when it is
// turned into a JPEG.
struct SidecarEvidenceImage {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string rgb_b64;
    static const rec::Schema<SidecarEvidenceImage>& schema();
    static Result<SidecarEvidenceImage> deserialize(const nlohmann::json& value);
};

// The evidence pictures of a measurement; either may be absent.
struct SidecarEvidence {
    std::optional<SidecarEvidenceImage> rgb;
    std::optional<SidecarEvidenceImage> depth;
    static const rec::Schema<SidecarEvidence>& schema();
    static Result<SidecarEvidence> deserialize(const nlohmann::json& value);
};

// The answer of "measure", "simulate" and "measure-dual". `ok` false is a
// rejection (see `reject_reason`), still a result. Sizes in millimetres.
struct SidecarMeasurement {
    bool ok = false;
    std::optional<double> length_mm;
    std::optional<double> width_mm;
    std::optional<double> height_mm;
    std::optional<double> true_volume_cm3;
    double confidence = 0;  // required, on the scale of the "--threshold" setting
    std::optional<double> tilt_deg;
    std::vector<std::string> flags;
    std::optional<std::string> reject_reason;
    nlohmann::ordered_json diagnostics;  // any JSON value, null when absent
    std::optional<SidecarEvidence> evidence;
    static const rec::Schema<SidecarMeasurement>& schema();
    static Result<SidecarMeasurement> deserialize(const nlohmann::json& value);
};

// The answer of "calibrate": one camera's fitted scale.
struct SidecarCalibration {
    bool ok = false;
    std::optional<double> scale;
    std::optional<double> max_err_after_mm;
    std::optional<double> max_err_before_mm;
    std::optional<std::string> reject_reason;
    static const rec::Schema<SidecarCalibration>& schema();
    static Result<SidecarCalibration> deserialize(const nlohmann::json& value);
};

// The answer of "calibrate-dual". Shapes are not checked here (a rotation of
// two rows reads); saving the alignment checks them.
struct SidecarDualAlignment {
    bool ok = false;
    std::optional<std::vector<std::vector<double>>> rotation_ba;
    std::optional<std::vector<double>> translation_ba;
    std::optional<std::vector<std::vector<double>>> rotation_station;
    std::optional<std::vector<double>> translation_station;
    std::optional<double> residual_mm;
    std::optional<std::vector<double>> per_position_err_mm;
    std::optional<double> board_height_m;
    std::optional<std::string> reject_reason;
    static const rec::Schema<SidecarDualAlignment>& schema();
    static Result<SidecarDualAlignment> deserialize(const nlohmann::json& value);
};

}  // namespace plenwarth::dimensioning
