/*
 * Builds two JSON objects: the dispatch settings beside upload figures, and a resend record made
 * from one stored history row. The first gathers its parts from the config, one status snapshot
 * and the saved sync state; the second reads only the row and the station code it is given. Both
 * pass absent values on as null, so a key stays in the object even when its source has nothing.
 */
#include "dimensioning/dim_commands/outputs.hpp"

#include "base/json_access.hpp"
#include "config/config.hpp"
#include "config/dim_dispatch_patch.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "dimensioning/sync_state.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth::dim_commands {
namespace {

// A value that is not an object is treated like an object without the key, so a row such as `[]`
// gives null here instead of an exception.
nlohmann::json member_or_null(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nlohmann::json(nullptr) : *it;
}

using json_access::or_null;

}  // namespace

nlohmann::json dispatch_config_value(const HubConfig& config) {
    // Taken once, so the token flag and the three upload counts below belong to the same snapshot.
    const nlohmann::json snapshot = dimensioning::status_snapshot(config);
    const auto sync = dimensioning::load_sync_state();
    nlohmann::json known = nlohmann::json::array();
    for (const auto& c : known_csv_columns()) known.push_back(std::string(c.name));
    nlohmann::json api{
        {"api_base", or_null(dimensioning::api_base_of(config))},
        {"device_token_set", member_or_null(snapshot, "device_token_set")},
        {"queued_uploads", member_or_null(snapshot, "queued_uploads")},
        {"dead_letter_uploads", member_or_null(snapshot, "dead_letter_uploads")},
        {"evidence_pending_uploads", member_or_null(snapshot, "evidence_pending_uploads")},
        {"last_upload_success_at", or_null(sync.last_upload_success_at)},
        {"last_flush_at", or_null(sync.last_flush_at)},
    };
    return {{"api", std::move(api)},
            {"csv_columns_known", std::move(known)},
            {"dispatch", nlohmann::json(dispatch_json(config.dimensioning.dispatch))}};
}

nlohmann::json redispatch_payload_from_row(const nlohmann::json& row,
                                           const std::optional<std::string>& station_code) {
    nlohmann::json volume = member_or_null(row, "dim_volume_cm3");
    // A stored null falls back just like a missing key, but 0 does not: null with a true volume of
    // 1200 gives 1200, while 0 with 1200 stays 0.
    if (volume.is_null()) volume = member_or_null(row, "true_volume_cm3");
    nlohmann::json out{{"dim_volume_cm3", std::move(volume)},
                       {"measured_at", member_or_null(row, "at")},
                       {"station_code", or_null(station_code)}};
    for (const char* key : {"subject_type", "subject_ref", "subject_code", "length_mm", "width_mm",
                            "height_mm", "weight_g", "client_ref", "calibration_state"})
        out[key] = member_or_null(row, key);
    return out;
}

}  // namespace plenwarth::dim_commands
