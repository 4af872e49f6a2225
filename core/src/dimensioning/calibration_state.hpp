#pragma once
// Whether the stored calibrations of the two cameras, and the alignment
// between them, may still be used, and the calibration fact of one camera (the
// summary the cloud keeps of it).
//
// Pure functions of the [dimensioning] section and of the instant the caller
// passes. Stored times are RFC 3339 texts with any offset (compared as
// instants); text that does not read counts as missing. Ages are whole
// seconds first, then whole days, both truncated toward zero; a time in the
// future has age 0 or less.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {
struct CalibrationSection;
struct DimensioningSection;
}  // namespace plenwarth

namespace plenwarth::dimensioning {

enum class CalibrationState { Valid, Due, Invalid };

// "valid", "due", "invalid".
std::string_view state_text(CalibrationState s);

// Camera A (`calibration`), camera B (`calibration_b`): invalid for a scale
// <= 0, a last check above `drift_tolerance_mm`, or a missing or unreadable
// `calibrated_at`; due when older than `valid_days` whole days; else valid.
CalibrationState calibration_state(const DimensioningSection& section, UtcTime now);
CalibrationState calibration_state_b(const DimensioningSection& section, UtcTime now);

// Camera A is valid but older than `valid_days` - `due_warn_days` whole days.
bool calibration_due_warn(const DimensioningSection& section, UtcTime now);

// The alignment: invalid without its four matrices and a finite residual
// within `dual_residual_tolerance_mm`, or without a readable `aligned_at`;
// due when either camera was calibrated after it or it is older than
// `valid_days`; else valid.
CalibrationState dual_alignment_state(const DimensioningSection& section, UtcTime now);

// {"due_at", "last_calibrated_at", "report_ref": null, "status"} of one
// camera's calibration, or nothing without a readable `calibrated_at`. The
// status ignores the age. `due_at` is `calibrated_at` plus `valid_days` days,
// held within 0000-01-01T00:00:00+00:00 … 9999-12-31T23:59:59+00:00.
std::optional<nlohmann::json> calibration_fact(const CalibrationSection& calibration,
                                               const DimensioningSection& section);

// UTC RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, for a time
// given as whole seconds since 1970 and nanoseconds within the second; any
// year from 0 to 9999.
std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos);

}  // namespace plenwarth::dimensioning
