#pragma once
// Writing the results of calibration runs into the [dimensioning] section,
// the acceptance test of a fused two-camera trial, and the extrinsics object
// a two-camera measurement hands to the sidecar.
//
// Results are the JSON objects the calibration commands build from the
// sidecar's answers. A number is a JSON integer or float, taken as a double;
// any other JSON type counts as missing. The time text is written as given
// (the caller's current UTC time). A refused result changes nothing.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {
struct CalibrationSection;
struct DimensioningSection;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

// Records the check ({"max_err_after_mm"} finite) and, when {"calibrated":
// true} brings a finite scale > 0, the new calibration (scale, time, error,
// and `known_mm` when it holds exactly three elements, non-numbers as 0).
// True when the section changed and must be saved.
bool apply_calibration_result_to(CalibrationSection& calibration, const nlohmann::json& result,
                                 const std::string& at);
bool apply_calibration_result(DimensioningSection& section, const nlohmann::json& result,
                              const std::string& at);
bool apply_calibration_result_b(DimensioningSection& section, const nlohmann::json& result,
                                const std::string& at);

// Stores an alignment whole ({"aligned": true}, a finite residual within the
// tolerance, 9 + 3 + 9 + 3 finite numbers; `board_height_m` when finite,
// cleared otherwise) and gives true; anything else changes nothing.
bool apply_dual_alignment_result(DimensioningSection& section, const nlohmann::json& result,
                                 const std::string& at);

// Every position of `fused` is at most 2 mm above the better single camera
// at that position (a camera without a value there, or NaN when the other has
// one, is passed over); positions without a single value pass.
bool fusion_not_worse_than_singles(const std::vector<double>& fused,
                                   const std::optional<std::vector<double>>& single_a,
                                   const std::optional<std::vector<double>>& single_b);

// {"rotation_ba", "rotation_station" (three rows of three), "translation_ba",
// "translation_station"}; non-finite values null. Refused while any of the
// four is missing.
Result<nlohmann::json> section_extrinsics_json(const DimensioningSection& section);

}  // namespace plenwarth::dimensioning
