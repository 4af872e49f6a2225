/*
 * Turns roster and claim JSON into typed values and answers what a reconciliation round asks about
 * them. A roster reply goes through the parser into a `RosterSnapshot`, then through the
 * validation, and the rules compare that snapshot with the local entries by hub row id. The parser
 * looks at shape only, while row count, unique ids and known states are left to the validation, so
 * the rules need a snapshot that has passed both. No state is kept between calls.
 */
#include "bindings/reconcile.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "base/time.hpp"

namespace plenwarth {
using json = nlohmann::json;

namespace {
// The value of `first` when present, else of `second`; nullptr when neither.
const json* either(const json& obj, const char* first, const char* second) {
    if (!obj.is_object()) return nullptr;
    // Presence decides, not type: with {"rows": null, "bindings": [...]} the null is returned and
    // "bindings" is not consulted.
    if (auto it = obj.find(first); it != obj.end()) return &*it;
    if (auto it = obj.find(second); it != obj.end()) return &*it;
    return nullptr;
}

// The result refers into `reply`, which must outlive it. A "data" member wins whatever its type,
// so {"data": null, "rows": []} is read as null and fails for want of rows.
const json& root_of(const json& reply) {
    if (reply.is_object())
        if (auto it = reply.find("data"); it != reply.end()) return *it;
    return reply;
}

// "suspended" is not live, yet it is no ground for deletion either; see `deletion_candidates`.
bool live_state(std::string_view s) { return s == "pending" || s == "active"; }
}  // namespace

std::optional<std::string> RosterSnapshot::row_state(std::string_view row_id) const {
    for (const auto& r : rows)
        if (r.hub_row_id == row_id) return r.state;
    return std::nullopt;
}

Result<RosterSnapshot> parse_roster_response(const json& reply) {
    const json& root = root_of(reply);
    const json* rows = either(root, "rows", "bindings");
    if (!rows || !rows->is_array()) return fail("roster 响应缺 rows 数组");
    RosterSnapshot snap;
    for (const json& item : *rows) {
        RosterRow row;
        const json* id = either(item, "id", "hub_row_id");
        if (!id || !id->is_string()) return fail("roster 行缺 id");
        row.hub_row_id = id->get<std::string>();
        const json* state = either(item, "binding_state", "state");
        // A missing or non-string state counts as "active", which keeps the binding off the
        // deletion list. An unknown string is stored as it is, for `validate_snapshot` to refuse.
        row.state = state && state->is_string() ? state->get<std::string>() : "active";
        // Three cases: no key leaves the default instruction, a string sets the name, and null or
        // another type clears it.
        if (auto it = item.find("display_name"); it != item.end())
            row.display_name = it->is_string() ? DisplayNameUpdate::set(it->get<std::string>())
                                               : DisplayNameUpdate::clear();
        if (auto it = item.find("organization_id"); it != item.end() && it->is_string())
            row.organization_id = it->get<std::string>();
        snap.rows.push_back(std::move(row));
    }
    if (auto it = root.find("org_peers"); it != root.end()) snap.org_peers = *it;
    auto count = root.find("count");
    if (count == root.end()) return fail("roster 响应缺 count");
    // The JSON parser stores non-negative integers as unsigned; the signed branch covers values
    // built in code. Negative numbers and floats such as 3.0 are refused.
    if (count->is_number_unsigned())
        snap.count = count->get<std::uint64_t>();
    else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
        snap.count = count->get<std::uint64_t>();
    else
        return fail("roster 响应缺 count");
    auto at = root.find("snapshot_at");
    if (at == root.end() || !at->is_string()) return fail("roster 响应缺 snapshot_at");
    auto when = parse_rfc3339(at->get<std::string>());
    if (!when)
        return fail(fmt::format("roster snapshot_at 解析失败: not an RFC 3339 date-time: \"{}\"",
                                at->get<std::string>()));
    snap.snapshot_at = *when;
    if (auto cfg = root.find("config"); cfg != root.end() && cfg->is_object()) {
        // Leaves `out` at the snapshot's default when the key is missing, not an integer or above
        // INT64_MAX: a grace of "15" sent as a string stays at 10. Negative integers do get
        // through.
        auto setting = [&](const char* key, std::int64_t& out) {
            auto it = cfg->find(key);
            if (it == cfg->end()) return;
            if (it->is_number_integer() && !it->is_number_unsigned())
                out = it->get<std::int64_t>();
            else if (it->is_number_unsigned() &&
                     it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
                out = it->get<std::int64_t>();
        };
        setting("roster_grace_minutes", snap.roster_grace_minutes);
        setting("tombstone_retention_days", snap.tombstone_retention_days);
        setting("pair_pending_ttl_minutes", snap.pair_pending_ttl_minutes);
    }
    return snap;
}

Status validate_snapshot(const RosterSnapshot& snap) {
    // A reply cut short would make its lost rows look deleted, so a count of 12 with 11 rows is an
    // error.
    if (snap.rows.size() != snap.count)
        return fail(
            fmt::format("roster 行数断言失败：count={} 实收 {} 行", snap.count, snap.rows.size()));
    // The views point into the rows' own strings, which do not change during the loop.
    std::set<std::string_view> seen;
    for (const auto& r : snap.rows) {
        if (!seen.insert(r.hub_row_id).second)
            return fail(fmt::format("roster 行 id 重复：{}", r.hub_row_id));
        if (r.state != "active" && r.state != "pending" && r.state != "revoked" &&
            r.state != "suspended")
            return fail(fmt::format("roster 行状态不自洽：{} = {}", r.hub_row_id, r.state));
    }
    return {};
}

std::vector<std::string> deletion_candidates(const std::vector<BindingEntry>& entries,
                                             const RosterSnapshot& snap) {
    // Without this floor, a grace of -5 would admit bindings recorded up to five minutes after the
    // snapshot.
    std::int64_t grace = std::max<std::int64_t>(snap.roster_grace_minutes, 1);
    // bound_at < snapshot_at - grace, in 128-bit nanoseconds so that no grace
    // the cloud can send overflows the arithmetic.
    const __int128 grace_ns = static_cast<__int128>(grace) * 60'000'000'000;
    const __int128 snap_ns = snap.snapshot_at.time_since_epoch().count();
    std::vector<std::string> out;
    for (const auto& e : entries) {
        // An entry without a row id cannot be looked up in the roster, so its absence there proves
        // nothing.
        if (e.state != BindingState::Active || !e.hub_row_id) continue;
        // A fresh binding may be younger than the snapshot, hence the wait. The comparison is
        // strict: with a grace of 10 minutes and a snapshot at 12:00:00, a binding of 11:50:00 is
        // kept and one of 11:49:59 is looked up.
        if (!(snap_ns - static_cast<__int128>(e.bound_at.time_since_epoch().count()) > grace_ns))
            continue;
        auto state = snap.row_state(*e.hub_row_id);
        if (!state || *state == "revoked") out.push_back(*e.hub_row_id);
    }
    return out;
}

// Taken by value because both lists are sorted here. Repeats count: {a, a, b} and {a, b, b}
// differ.
bool candidates_stable(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

bool note_clearable(const std::optional<std::string>& hub_row_id, std::string_view org_id,
                    const RosterSnapshot& snap) {
    if (hub_row_id)
        if (auto state = snap.row_state(*hub_row_id); state && live_state(*state)) return true;
    // The parser keeps an empty organisation id from the cloud, so without this line an empty
    // `org_id` would match such a row.
    if (org_id.empty()) return false;
    return std::any_of(snap.rows.begin(), snap.rows.end(), [&](const RosterRow& r) {
        return live_state(r.state) && r.organization_id && *r.organization_id == org_id;
    });
}

std::vector<std::string> known_row_ids(const std::vector<BindingEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (!e.hub_row_id) continue;
        // Trimming comes before the comparison, so " r1" and "r1" give one id.
        std::string id(trim(*e.hub_row_id));
        if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
        out.push_back(std::move(id));
    }
    return out;
}

Result<std::vector<ClaimDelivery>> parse_claim_response(const json& answer) {
    const json& root = root_of(answer);
    if (!root.is_object()) return fail("claim 响应缺 deliveries 数组");
    auto deliveries = root.find("deliveries");
    if (deliveries == root.end() || !deliveries->is_array())
        return fail("claim 响应缺 deliveries 数组");
    // Missing, non-string and blank values all read as absent. An item that is not an object gives
    // nothing for each field and is skipped below rather than failing the whole answer.
    auto text = [](const json& item, const char* first,
                   const char* second) -> std::optional<std::string> {
        const json* v = either(item, first, second);
        if (!v || !v->is_string()) return std::nullopt;
        std::string t(trim(v->get_ref<const std::string&>()));
        if (t.empty()) return std::nullopt;
        return t;
    };
    std::vector<ClaimDelivery> out;
    for (const json& item : *deliveries) {
        auto id = text(item, "bindingId", "binding_id");
        auto org = text(item, "organizationId", "organization_id");
        auto token = text(item, "deviceToken", "device_token");
        // The warning names the fields but not their values, since one of them is a device token.
        if (!id || !org || !token) {
            spdlog::warn(
                "claim 交付行缺必填字段（bindingId/organizationId/deviceToken），跳过该行");
            continue;
        }
        // The values follow the field order of `ClaimDelivery`. The two names may be absent; an
        // answer whose rows were all skipped gives an empty list, not an error.
        out.push_back(ClaimDelivery{std::move(*id), std::move(*org), std::move(*token),
                                    text(item, "warehouseName", "warehouse_name"),
                                    text(item, "orgName", "org_name")});
    }
    return out;
}

}  // namespace plenwarth
