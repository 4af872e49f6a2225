#include "dimensioning/calibration_reports.hpp"

#include "base/text.hpp"
#include "config/dimensioning_section.hpp"
#include "dimensioning/calibration_state.hpp"

namespace plenwarth::dimensioning {

namespace {

std::optional<nlohmann::json> report_item(const std::optional<std::string>& device_id,
                                          const CalibrationSection& calibration,
                                          const DimensioningSection& section) {
    if (!device_id || trim(*device_id).empty()) return std::nullopt;
    auto fact = calibration_fact(calibration, section);
    if (!fact) return std::nullopt;
    (*fact)["device_id"] = *device_id;
    return fact;
}

std::optional<nlohmann::json> plain(const std::optional<nlohmann::ordered_json>& copy) {
    if (!copy) return std::nullopt;
    return nlohmann::json(*copy);
}

std::optional<nlohmann::ordered_json> ordered(const std::optional<nlohmann::json>& copy) {
    if (!copy) return std::nullopt;
    return nlohmann::ordered_json(*copy);
}

}  // namespace

std::vector<CalibrationItem> calibration_report_items(const DimensioningSection& section) {
    std::vector<CalibrationItem> items;
    if (auto a = report_item(section.device_id, section.calibration, section))
        items.emplace_back("a", std::move(*a));
    if (auto b = report_item(section.device_id_b, section.calibration_b, section))
        items.emplace_back("b", std::move(*b));
    return items;
}

std::vector<CalibrationItem> pending_calibration_items(const DimensioningSection& section,
                                                       const DimSyncState& state) {
    const auto copy_a = plain(state.calibration_reported_a);
    const auto copy_b = plain(state.calibration_reported_b);
    std::vector<CalibrationItem> pending;
    for (auto& item : calibration_report_items(section)) {
        const auto& copy = item.first == "a" ? copy_a : copy_b;
        if (copy && *copy == item.second) continue;
        pending.push_back(std::move(item));
    }
    return pending;
}

nlohmann::json calibration_report_body(const std::vector<CalibrationItem>& items) {
    nlohmann::json body = nlohmann::json::array();
    for (const auto& item : items) body.push_back(item.second);
    return body;
}

Result<CalibrationAck> acknowledge_calibration_items(const std::vector<CalibrationItem>& pending,
                                                     const nlohmann::json& data,
                                                     const DimSyncState& state) {
    const nlohmann::json* results = nullptr;
    if (data.is_object()) {
        auto it = data.find("results");
        if (it != data.end() && it->is_array()) results = &*it;
    }
    if (results == nullptr) return fail("云端回执缺少 results（版本不匹配？）");
    CalibrationAck ack{plain(state.calibration_reported_a), plain(state.calibration_reported_b), 0};
    const std::size_t n = std::min(pending.size(), results->size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = (*results)[i];
        if (r.is_object() && r.contains("error")) continue;
        (pending[i].first == "a" ? ack.reported_a : ack.reported_b) = pending[i].second;
        ++ack.acknowledged;
    }
    return ack;
}

Status record_calibration_reported_at(const std::filesystem::path& path,
                                      const std::optional<nlohmann::json>& reported_a,
                                      const std::optional<nlohmann::json>& reported_b) {
    return update_sync_state_at(path, [&](DimSyncState& s) {
        s.calibration_reported_a = ordered(reported_a);
        s.calibration_reported_b = ordered(reported_b);
    });
}

}  // namespace plenwarth::dimensioning
