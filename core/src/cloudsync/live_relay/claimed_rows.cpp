/*
 * Turns the cloud's JSON for a claim round into checked values and settles which hub row and proof
 * apply. A reply goes through claim_reply_rows, and claim_row_groups then gives positions into
 * that same vector, so the vector must keep its order while the groups are in use.
 * ClaimedLiveRow::from_row reads one row, and the id lists skip elements they cannot read instead
 * of failing the whole list.
 */
#include "cloudsync/live_relay/claimed_rows.hpp"

#include <map>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;
using nlohmann::json;

bool pull_source_allowed(std::string_view url) {
    return starts_with_ci(url, "rtsp://") || starts_with_ci(url, "rtsps://");
}

std::optional<ClaimedLiveRow> ClaimedLiveRow::from_row(const json& row,
                                                       std::string_view relay_base_cfg) {
    // claim_row_groups keeps positions of elements that are not objects too, so this test is what
    // turns them away.
    if (!row.is_object()) return std::nullopt;
    auto id = json_access::text(row, "id");
    if (!id) return std::nullopt;
    ClaimedLiveRow r;
    r.session_id = std::move(*id);
    r.camera_source = json_access::text_or(row, "camera_source");
    r.camera_id = json_access::text_or(row, "camera_id");
    r.hub_token = json_access::text_or(row, "hub_token");
    r.relay_base = lg::relay_base_for_row(json_access::text(row, "relay_base_url"), relay_base_cfg);
    // For any other source the type is not looked at: both flags stay false and source_ref stays
    // empty.
    if (r.camera_source == "vision") {
        const auto type = json_access::text_or(row, "camera_source_type");
        r.usb_hub = type == "usb_hub";
        r.nvr_channel = type == "nvr_channel";
        // A refused address leaves source_ref empty but still yields a row, so a returned row is
        // no proof that there is something to pull.
        if (type == "direct_rtsp")
            if (auto ref = json_access::text(row, "camera_source_ref");
                ref && pull_source_allowed(*ref))
                r.source_ref = std::move(ref);
    }
    return r;
}

std::vector<json> claim_reply_rows(const json& reply) {
    if (!reply.is_object()) return {};
    const auto it = reply.find("sessions");
    if (it == reply.end() || !it->is_array()) return {};
    return std::vector<json>(it->begin(), it->end());
}

std::vector<std::vector<std::size_t>> claim_row_groups(const std::vector<json>& rows) {
    std::vector<std::vector<std::size_t>> groups;
    std::map<std::string, std::size_t, std::less<>> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string key =
            rows[i].is_object() ? json_access::text_or(rows[i], "camera_id") : std::string();
        // groups.size() is the index the new group will have, which holds only because a fresh key
        // appends its group at once. Camera ids A, B, A and a row without one give {0, 2}, {1},
        // {3}.
        auto [it, fresh] = index.try_emplace(key, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    return groups;
}

std::optional<std::string> live_effective_hub_row_id(
    const std::optional<std::string>& single_slot_row,
    const std::optional<std::string>& roster_row) {
    if (roster_row && !roster_row->empty()) return roster_row;
    if (single_slot_row && !single_slot_row->empty()) return single_slot_row;
    return std::nullopt;
}

std::optional<std::string> resolve_live_device_proof(
    const std::optional<std::string>& roster_proof,
    const std::optional<std::string>& single_slot_row, std::string_view effective_row,
    const std::optional<std::string>& slot_proof) {
    if (roster_proof && !trim(*roster_proof).empty()) return roster_proof;
    // The slot's proof goes with the single-slot row; without this match it would be presented for
    // a different hub row.
    if (single_slot_row && trim(*single_slot_row) == effective_row && slot_proof &&
        !trim(*slot_proof).empty())
        return slot_proof;
    return std::nullopt;
}

std::vector<std::string> always_on_camera_ids(const json& rows) {
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    for (const auto& r : rows)
        if (r.is_object())
            if (auto id = json_access::text(r, "id")) out.push_back(std::move(*id));
    return out;
}

std::set<std::string> live_session_ids(const std::vector<json>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) {
        if (!r.is_object()) continue;
        auto id = json_access::text(r, "id");
        const auto status = json_access::text_or(r, "status");
        // A missing status reads as empty text and so counts as not live; an id listed twice is
        // kept once.
        if (id && (status == "active" || status == "starting")) out.insert(std::move(*id));
    }
    return out;
}

std::vector<std::string> drive_session_ids(
    const std::vector<std::pair<std::string, lg::AlwaysOnDrive>>& drives) {
    std::vector<std::string> out;
    out.reserve(drives.size());
    for (const auto& [camera, drive] : drives) out.push_back(drive.session_id);
    return out;
}

}  // namespace plenwarth::cloud::live_relay
