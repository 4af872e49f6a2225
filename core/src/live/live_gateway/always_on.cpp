/*
 * Manages three things in the shared LiveGatewayState: the set of always-on cameras, the drive
 * cached for a camera, and the start times of tracked sessions. Access goes through with_gateway,
 * and results are copies, so callers hold nothing that points into the state. Replacing the camera
 * set also removes the drives of cameras no longer in it. Trackers are kept separately: dropping a
 * drive leaves its session's tracker in place.
 */
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace {

// Entries that are not strings or are blank after trimming are skipped: [" a ", 3, ""] yields just
// "a". Order and duplicates are kept here; the set built in set_always_on_cameras removes the
// duplicates.
std::vector<std::string> from_array(const nlohmann::json& arr) {
    std::vector<std::string> out;
    for (const auto& el : arr) {
        if (!el.is_string()) continue;
        auto t = trim(el.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

}  // namespace

// Accepts an array, or a string that itself contains a JSON array. Anything else gives an empty
// list, which a caller cannot tell from a list that was really empty.
std::vector<std::string> parse_always_on_cameras(const nlohmann::json& value) {
    if (value.is_array()) return from_array(value);
    if (value.is_string()) {
        // The last argument turns parse exceptions off; malformed text comes back as a discarded
        // value instead.
        auto doc = nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
        if (!doc.is_discarded() && doc.is_array()) return from_array(doc);
    }
    return {};
}

// Returns the camera and session id of each drive it removed. With drives for a and b and a new
// list of b and c, a's pair is returned, b's drive stays, and c has none until one is cached.
std::vector<std::pair<std::string, std::string>> set_always_on_cameras(
    const std::vector<std::string>& cameras) {
    std::set<std::string> fresh(cameras.begin(), cameras.end());
    return with_gateway([&](LiveGatewayState& s) {
        std::vector<std::pair<std::string, std::string>> dropped;
        for (auto it = s.always_on_drives.begin(); it != s.always_on_drives.end();) {
            if (fresh.contains(it->first)) {
                ++it;
                continue;
            }
            dropped.emplace_back(it->first, it->second.session_id);
            it = s.always_on_drives.erase(it);
        }
        // Moved only after the loop, which still tests against the new set.
        s.always_on_cameras = std::move(fresh);
        return dropped;
    });
}

bool always_on_contains(std::string_view camera_id) {
    return with_gateway(
        [&](LiveGatewayState& s) { return s.always_on_cameras.contains(std::string(camera_id)); });
}

std::optional<AlwaysOnDrive> always_on_drive(std::string_view camera_id) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<AlwaysOnDrive> {
        auto it = s.always_on_drives.find(std::string(camera_id));
        if (it == s.always_on_drives.end()) return std::nullopt;
        return it->second;
    });
}

// A drive already cached for the camera is replaced.
void cache_always_on_drive(const std::string& camera_id, AlwaysOnDrive drive) {
    with_gateway([&](LiveGatewayState& s) { s.always_on_drives[camera_id] = std::move(drive); });
}

std::vector<std::pair<std::string, AlwaysOnDrive>> always_on_drives_snapshot() {
    return with_gateway([](LiveGatewayState& s) {
        return std::vector<std::pair<std::string, AlwaysOnDrive>>(s.always_on_drives.begin(),
                                                                  s.always_on_drives.end());
    });
}

std::optional<std::string> evict_always_on_drive_by_session(std::string_view session_id) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<std::string> {
        // Drives are keyed by camera, so finding one by session takes a scan; it ends at the first
        // match.
        for (auto it = s.always_on_drives.begin(); it != s.always_on_drives.end(); ++it) {
            if (it->second.session_id != session_id) continue;
            // Copied before the erase, which destroys the key it is read from.
            auto camera = it->first;
            s.always_on_drives.erase(it);
            return camera;
        }
        return std::nullopt;
    });
}

void tracker_note_started(const std::string& session_id) {
    const auto now = gateway_now();
    with_gateway([&](LiveGatewayState& s) {
        // Starting a session that is already tracked resets its start time.
        s.trackers[session_id] = now;
        s.last_tracker_change = now;
    });
}

void tracker_note_stopped(std::string_view session_id) {
    const auto now = gateway_now();
    with_gateway([&](LiveGatewayState& s) {
        s.trackers.erase(std::string(session_id));
        // A stop moves the change time only when no tracker is left, while every start moves it.
        // With two sessions active, the first stop leaves it alone and the second sets it.
        if (s.trackers.empty()) s.last_tracker_change = now;
    });
}

bool tracker_is_active(std::string_view session_id) {
    return with_gateway(
        [&](LiveGatewayState& s) { return s.trackers.contains(std::string(session_id)); });
}

std::optional<MonoTime> tracker_started_at(std::string_view session_id) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<MonoTime> {
        auto it = s.trackers.find(std::string(session_id));
        if (it == s.trackers.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<std::string> tracker_active_ids() {
    return with_gateway([](LiveGatewayState& s) {
        std::vector<std::string> ids;
        for (const auto& [id, _] : s.trackers) ids.push_back(id);
        return ids;
    });
}

}  // namespace plenwarth::live_gateway
