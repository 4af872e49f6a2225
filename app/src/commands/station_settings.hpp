#pragma once
// The desktop commands behind the dimensioning station's settings panel: its
// settings record, the scene type and the history retention, unbinding the
// station from the cloud and the factory reset of its local data.
//
//   cmd_station_settings         no arguments; the settings record (never fails)
//   cmd_station_set_scene_type   params {scene_type}
//   cmd_station_set_retention    params {days}
//   cmd_station_unbind           no arguments
//   cmd_station_factory_reset    params {confirm_label, confirm_checked}
//
// The station's binding is the first roster binding whose brand is exactly
// "morvanta"; the station label is that binding's display name when it has
// one, else the configuration's hub.display_name (taken as stored). Answers
// keep their keys in ascending order. No lock is held during a cloud call;
// the configuration's lock is taken before the roster's.
//
// A `params` that is neither an object nor null, and a value of the wrong
// JSON type, are refused with the command's own error before anything
// changes (a scene type that is a number does not clear the stored one).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bindings/reconcile.hpp"
#include "commands/command.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::commands {

inline constexpr const char* kSceneTypeInvalid = "scene_type_invalid";
inline constexpr const char* kRetentionDaysInvalid = "retention_days_invalid";
inline constexpr const char* kResetLabelMismatch = "factory_reset_label_mismatch";
inline constexpr const char* kResetNotConfirmed = "factory_reset_not_confirmed";

// Tells the cloud (device action "unbind") and settles the station's binding
// in the roster: removed when the cloud accepted or when it has no row, else
// left revoking with its row pending for the binding round. Without a station
// binding the credentials come from the configuration (the dimensioning or
// cloud address, cloud.hub_row_id, the SHA-256 hex of the dimensioning
// device token). Whether the cloud accepted; never fails.
bool station_cloud_unbind(HubState& state, const MachineHttpOptions& opts = {});

// {cloud_revoked, pending_revoke, unbound}: the cloud half, then the
// dimensioning section's cloud identity cleared and saved whatever the cloud
// said. Error: "解绑本地清场保存失败：{}".
Result<nlohmann::json> station_unbind(HubState& state, const MachineHttpOptions& opts = {});

// The settings record, after one best-effort retention sweep.
nlohmann::json station_settings_record(const HubState& state);

// Errors: "scene_type_invalid", "保存场景类型失败：{}" (the new value stays in
// memory).
Result<nlohmann::json> set_station_scene_type(HubState& state, const nlohmann::json& params);

// Errors: "retention_days_invalid", the settings writer's and the sweep's.
Result<nlohmann::json> set_station_retention(const nlohmann::json& params);

// Errors: "factory_reset_label_mismatch", "factory_reset_not_confirmed", the
// clear-out's, "恢复出厂保存失败：{}".
Result<nlohmann::json> station_factory_reset(HubState& state, const nlohmann::json& params,
                                             const MachineHttpOptions& opts = {});

// The five rows, context "state"; `opts` for the cloud unbind.
std::vector<CommandSpec> station_settings_commands(std::shared_ptr<HubState> state,
                                                   MachineHttpOptions opts = {});

}  // namespace plenwarth::commands
