#pragma once
// The station's calibration log, "dimensioning-calibration-log.jsonl" in the
// data folder: one compact JSON object per calibration, single-camera
// (route "a") and dual-camera (route "dual"), appended through append_jsonl
// (history.hpp: the file's lock, one O_APPEND write per line).
//
// A single-camera line has 12 members in byte order of their names: `at`,
// `calibrated`, `check_only`, `err_after_by_side_mm`, `known_mm` (the block
// [L, W, H] as given, written as floating-point numbers: 400.0),
// `max_err_after_mm`, `max_err_before_mm`, `reject_reason`, `route`,
// `scale`, `scale_persisted`, `simulated`. A dual-camera line has the same
// and `trial_passed`; the dual action builds it itself.
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth::dim_commands {

inline constexpr std::string_view kCalibrationLogFile = "dimensioning-calibration-log.jsonl";

// dir / "dimensioning-calibration-log.jsonl".
std::filesystem::path calibration_log_path(const std::filesystem::path& dir);

// The single-camera line: `calibrated`, `check_only`, `scale`,
// `max_err_before_mm`, `max_err_after_mm`, `err_after_by_side_mm` and
// `reject_reason` copied from `result` (null when missing or when `result`
// is not an object), `at` from `now`. Pure.
nlohmann::json calibration_log_entry(const nlohmann::json& result, const std::string& route,
                                     const std::array<double, 3>& known_mm, bool simulated,
                                     bool scale_persisted, UtcTime now);
// The same at the system clock's time.
nlohmann::json calibration_log_entry(const nlohmann::json& result, const std::string& route,
                                     const std::array<double, 3>& known_mm, bool simulated,
                                     bool scale_persisted);

// Appends `line` to the log in `dir`. Never fails: a failure is logged
// "本地标定日志写入失败（标定本体不受影响）: {}".
void log_station_calibration_in(const std::filesystem::path& dir, const nlohmann::json& line);

// log_station_calibration_in on config_dir().
void log_station_calibration(const nlohmann::json& line);

}  // namespace plenwarth::dim_commands
