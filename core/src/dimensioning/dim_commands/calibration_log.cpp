/*
 * Shapes the outcome of a calibration into one JSON line and appends it to the log file of a
 * folder. The entry builders touch no file, so a caller builds the line first and then hands it to
 * one of the log functions. The shorter variants only fill in the system clock or the configured
 * folder and pass on to the full ones.
 */
#include "dimensioning/dim_commands/calibration_log.hpp"

#include <spdlog/spdlog.h>

#include "base/time.hpp"
#include "config/paths.hpp"
#include "dimensioning/dim_commands/history.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path calibration_log_path(const fs::path& dir) { return dir / kCalibrationLogFile; }

json calibration_log_entry(const json& result, const std::string& route,
                           const std::array<double, 3>& known_mm, bool simulated,
                           bool scale_persisted, UtcTime now) {
    json line = json::object();
    line["at"] = format_rfc3339_offset(now);
    line["route"] = route;
    // The fixed key list keeps the shape of the line constant: a result holding only `scale` still
    // gives the other six members as null, and members outside the list are not copied.
    for (const char* key : {"calibrated", "check_only", "scale", "max_err_before_mm",
                            "max_err_after_mm", "err_after_by_side_mm", "reject_reason"}) {
        auto it = result.is_object() ? result.find(key) : result.end();
        line[key] = result.is_object() && it != result.end() ? *it : json(nullptr);
    }
    line["known_mm"] = json::array({known_mm[0], known_mm[1], known_mm[2]});
    line["simulated"] = simulated;
    line["scale_persisted"] = scale_persisted;
    return line;
}

json calibration_log_entry(const json& result, const std::string& route,
                           const std::array<double, 3>& known_mm, bool simulated,
                           bool scale_persisted) {
    return calibration_log_entry(result, route, known_mm, simulated, scale_persisted,
                                 system_clock()->now());
}

void log_station_calibration_in(const fs::path& dir, const json& line) {
    // The error ends here, so a caller gets no sign that the line is missing from the log.
    if (auto done = append_jsonl(calibration_log_path(dir), line); !done)
        spdlog::error("本地标定日志写入失败（标定本体不受影响）: {}", done.error());
}

void log_station_calibration(const json& line) { log_station_calibration_in(config_dir(), line); }

}  // namespace plenwarth::dim_commands
