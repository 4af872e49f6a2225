/*
 * Works on the station's row in the cloud while the station is not yet bound. One path writes the
 * stored pairing state onto that row; the other reads the row and takes over its organisation once
 * the binding is filled in. Both find the row by hub local id and pass what they learn to the
 * configuration through ConfigPort. The local pairing file links them: stamping goes on while it
 * exists, and adoption removes it.
 */
#include "packvideo/pv_standalone/pairing.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "packvideo/pv_standalone/heartbeat.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

namespace {

// The first row of an answer, when it is an object.
const json* first_row(const json& rows) {
    // The result points into the given answer, which must outlive it.
    if (!rows.is_array() || rows.empty() || !rows.front().is_object()) return nullptr;
    return &rows.front();
}

bool non_empty_text(const json& row, const char* key) {
    // A missing key, a null, a number and "" all count as not filled in. Callers rely on this
    // check before get<std::string>(), which throws on other types.
    const auto it = row.find(key);
    return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A row id as text: the cloud's ids are texts; a numeric id is written out.
std::optional<std::string> row_id_text(const json& row) {
    const auto it = row.find("id");
    if (it == row.end()) return std::nullopt;
    if (it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    // An integer id 42 becomes "42"; a fraction, a null or an empty text gives no id.
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
}

}  // namespace

Result<std::string> stamp_pairing_code(const SaClient& client, std::string_view hub_local_id,
                                       const PairingState& state) {
    const auto rows = client.get(
        kHubRowsTable, cloud::RestQuery().eq("hub_local_id", hub_local_id).select("id").str());
    if (!rows) return fail(rows.error());
    const json* row = first_row(*rows);
    // Only a text id passes here, so a row with a numeric id is treated like a missing row.
    if (!row || !non_empty_text(*row, "id")) {
        spdlog::warn("{}", kNoHubRowWarning);
        return fail(std::string(kNoHubRowError));
    }
    const std::string id = (*row)["id"].get<std::string>();
    const json body{{"pairing_code_hash", state.pairing_code_hash},
                    {"pairing_code_issued_at", format_rfc3339_offset(state.issued_at)}};
    // The patch filters on the id just read, not on the hub local id, so it addresses exactly the
    // row that was looked up.
    if (auto patched = client.patch(kHubRowsTable, cloud::RestQuery().eq("id", id).str(), body);
        !patched)
        return fail(patched.error());
    return id;
}

void pairing_stamp_step(const SaClient& client, const std::filesystem::path& data_dir,
                        std::string_view hub_local_id, const ConfigPort& config) {
    const auto state = load_pairing_state(data_dir);
    if (!state) return;
    auto stamped = stamp_pairing_code(client, hub_local_id, *state);
    if (!stamped) {
        spdlog::warn("standalone 配对打点写回失败（下轮重试）：{}", stamped.error());
        return;
    }
    config.update([&](HubConfig& c) {
        // Tested inside the update, under the configuration's write lock, so an id that is already
        // set is kept.
        if (c.standalone.hub_row_id) return ConfigChange::None;
        c.standalone.hub_row_id = *stamped;
        return ConfigChange::Memory;
    });
}

bool adopt_binding(const SaClient& client, const std::filesystem::path& data_dir,
                   std::string_view hub_local_id, const ConfigPort& config, UtcTime now) {
    const auto rows = client.get(kHubRowsTable, cloud::RestQuery()
                                                    .eq("hub_local_id", hub_local_id)
                                                    .select("id,organization_id,device_token_hash")
                                                    .str());
    if (!rows) return false;
    const json* row = first_row(*rows);
    // Both fields must be present: an organisation without a device token hash is not yet a
    // completed binding, and the caller gets false.
    if (!row || !non_empty_text(*row, "organization_id") ||
        !non_empty_text(*row, "device_token_hash"))
        return false;
    // The id is settled before the configuration is touched, so an unusable row changes nothing.
    const auto id = row_id_text(*row);
    if (!id) return false;
    const std::string org = (*row)["organization_id"].get<std::string>();
    config.update([&](HubConfig& c) {
        c.standalone.organization_id = org;
        c.standalone.hub_row_id = *id;
        return ConfigChange::Save;
    });
    // The pairing state goes only after the binding has been handed to the configuration; a stop
    // in between leaves a spare file, not a station that has lost both. The audit line is written
    // only when there was a state to clear.
    if (load_pairing_state(data_dir)) {
        clear_pairing_state(data_dir);
        append_local_audit(data_dir, "pairing_code_cleared", json{{"reason", "binding_completed"}},
                           now);
    }
    return true;
}

}  // namespace plenwarth::pv_standalone
