#pragma once
// The desktop window's measuring and calibrating commands. Each routes its
// page's `params` (any JSON value, passed on unchanged) to the local API's
// handler through the window's road (localapi/dim_actions.hpp) and answers
// the handler's data or its message; the work runs on the runtime's
// blocking pool.
//
//   cmd_dimensioning_measure         "dimensioning.measure"
//   cmd_dimensioning_measure_live    "dimensioning.measure_live"
//   cmd_dimensioning_calibrate       "dimensioning.calibrate"
//   cmd_dimensioning_calibrate_live  "dimensioning.calibrate_live"
//   cmd_dimensioning_calibrate_dual  "dimensioning.calibrate_dual"
//   cmd_dimensioning_flush_queue     "dimensioning.flush_queue" (no arguments)
//
// The two measure commands first refuse with "STATION_CALIBRATION_BLOCKED"
// while camera A's calibration is invalid (a stale one passes); the
// calibrate commands are never blocked, so the operator can always
// recalibrate. The live measure then starts a background flush pass (skipped
// while another pass runs) beside the measurement, which never waits for it.
#include <memory>
#include <vector>

#include "commands/command.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

inline constexpr const char* kCalibrationBlocked = "STATION_CALIBRATION_BLOCKED";

std::vector<CommandSpec> dim_commands(std::shared_ptr<HubState> state);

}  // namespace plenwarth::commands
