#include "cloud/cloud_camera_row.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace plenwarth {

namespace {

// The member as a text, when it is one.
std::optional<std::string> text_member(const nlohmann::json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The trimmed member, absent when it is not a text or is blank.
std::optional<std::string> trimmed_member(const nlohmann::json& row, const char* key) {
    auto text = text_member(row, key);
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
        row.name = text_member(item, "name").value_or("");
        if (auto type = text_member(item, "source_type")) row.source_type = std::move(*type);
        row.source_ref = text_member(item, "source_ref");
        row.station_id = text_member(item, "station_id");
        if (const auto station = item.find("station");
            station != item.end() && station->is_object())
            row.station_name = text_member(*station, "name");
        row.stable_id = trimmed_member(item, "stable_id");
        const auto enabled = item.find("enabled");
        row.enabled = enabled != item.end() && enabled->is_boolean() && enabled->get<bool>();
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace plenwarth
