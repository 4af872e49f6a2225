/*
 * Turns one JSON answer of the camera table into typed rows. Elements are checked one at a time,
 * so a bad element costs only itself, and an optional member that does not fit is left absent or
 * at its default. The order is kept, and rows with equal ids are not merged.
 */
#include "cloud/cloud_camera_row.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/text.hpp"

namespace plenwarth {

namespace {

// The trimmed member, absent when it is not a text or is blank.
std::optional<std::string> trimmed_member(const nlohmann::json& row, const char* key) {
    auto text = json_access::text(row, key);
    if (!text) return std::nullopt;
    const auto t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::vector<CloudCameraRow> parse_cloud_camera_rows(const nlohmann::json& answer) {
    std::vector<CloudCameraRow> rows;
    if (!answer.is_array()) return rows;
    for (const auto& item : answer) {
        if (!item.is_object()) continue;
        auto id = trimmed_member(item, "id");
        if (!id) continue;
        CloudCameraRow row;
        row.id = std::move(*id);
        row.name = json_access::text(item, "name").value_or("");
        // Assigned only when there is a text, so the struct's default survives a missing member.
        if (auto type = json_access::text(item, "source_type")) row.source_type = std::move(*type);
        row.source_ref = json_access::text(item, "source_ref");
        row.station_id = json_access::text(item, "station_id");
        if (const auto station = item.find("station");
            station != item.end() && station->is_object())
            row.station_name = json_access::text(*station, "name");
        row.stable_id = trimmed_member(item, "stable_id");
        const auto enabled = item.find("enabled");
        // The type test must come before get, which throws on another JSON type; 1 and "true"
        // therefore give false.
        row.enabled = enabled != item.end() && enabled->is_boolean() && enabled->get<bool>();
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace plenwarth
