#pragma once
// Always-on drives and session trackers.
//
// The always-on book keeps the cameras the cloud marks always on and, per
// camera, the last session that drove it: the keeper starts that picture
// again without the cloud. The trackers hold every session this station
// serves with the moment it (last) started; the other per-session books keep
// only tracked sessions. Nothing here logs, reads a file or touches the
// network; ids compare as exact bytes.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_gateway/gateway_state.hpp"

namespace plenwarth::live_gateway {

// The camera ids of a platform-configuration value: an array of strings, or a
// string holding such an array as JSON. Elements are trimmed of white space
// (Unicode included); non-strings and empty texts are skipped; duplicates stay.
// Anything else gives an empty list.
std::vector<std::string> parse_always_on_cameras(const nlohmann::json& value);

// Replaces the always-on set and drops the drives of cameras no longer listed;
// returns the dropped (camera id, session id) pairs.
std::vector<std::pair<std::string, std::string>> set_always_on_cameras(
    const std::vector<std::string>& cameras);
bool always_on_contains(std::string_view camera_id);
std::optional<AlwaysOnDrive> always_on_drive(std::string_view camera_id);
// Stores the drive, replacing the camera's earlier one (the set is not checked).
void cache_always_on_drive(const std::string& camera_id, AlwaysOnDrive drive);
std::vector<std::pair<std::string, AlwaysOnDrive>> always_on_drives_snapshot();
// Removes the (first) drive of the session; its camera id, or none.
std::optional<std::string> evict_always_on_drive_by_session(std::string_view session_id);

void tracker_note_started(const std::string& session_id);
void tracker_note_stopped(std::string_view session_id);
bool tracker_is_active(std::string_view session_id);
std::optional<MonoTime> tracker_started_at(std::string_view session_id);
std::vector<std::string> tracker_active_ids();

}  // namespace plenwarth::live_gateway
