#pragma once
// The output page of the desktop window: the local result outputs' settings
// beside the station's upload status, and the record a history row is sent
// again as. Keys of every object built here are ascending.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dim_commands {

// dispatch_config_value: desk_commands.hpp.

// The twelve keys of a record sent again from a history row: the row's
// values unchanged (null when missing), `dim_volume_cm3` falling back to
// `true_volume_cm3` when missing or null, `measured_at` the row's `at`, and
// `station_code` the one given.
nlohmann::json redispatch_payload_from_row(const nlohmann::json& row,
                                           const std::optional<std::string>& station_code);

}  // namespace plenwarth::dim_commands
