/*
 * Models the service that binds hubs to rows, for tests that need its roster, claim, enrol, action
 * and rename routes. A test seeds rows with put_row, or lets adopt_unknown_rows create them on
 * activation, and the requests then change those same rows. A row's token and device proof are
 * enforced only when they are not empty. Handlers and test calls share the rows, deliveries and
 * enrolments under mu_.
 */
#include "fakecloud/fake_bindings.hpp"

#include <algorithm>
#include <ranges>
#include <string_view>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

namespace {
// A missing header and one with another scheme both give an empty string, which fails against any
// row that has a token.
std::string bearer_of(const FakeRequest& r) {
    auto h = r.header("authorization");
    return h && h->starts_with("Bearer ") ? h->substr(7) : std::string();
}
}  // namespace

FakeBindings::FakeBindings(FakeCloud& cloud) : cloud_(cloud) {
    cloud.route("GET", "/api/plenwarths/roster",
                [this](const FakeRequest& r, const RouteParams&) { return roster(r); });
    // Claim and enrol take the client key as bearer when there is one; an
    // empty key sends no authorization header, and the service answers all the same.
    cloud.route("POST", "/api/plenwarths/claim", [this](const FakeRequest&, const RouteParams&) {
        std::lock_guard lock(mu_);
        json out{{"deliveries", deliveries_}};
        // Cleared under the same lock that copied them out, so each delivery is handed out by one
        // claim only.
        deliveries_.clear();
        return FakeResponse::json(200, out);
    });
    cloud.route("POST", "/api/plenwarths/enroll", [this](const FakeRequest& r, const RouteParams&) {
        std::lock_guard lock(mu_);
        enrollments_.push_back(r.json());
        return FakeResponse::json(200, {{"ok", true}});
    });
    cloud.route("POST", "/api/plenwarths/{id}/{action}",
                [this](const FakeRequest& r, const RouteParams& p) {
                    return action(r, p.at("id"), p.at("action"));
                });
    cloud.route(
        "PATCH", "/api/wms/plenwarths/{id}",
        [this](const FakeRequest& r, const RouteParams& p) { return rename(r, p.at("id")); });
}

FakeBindings& FakeCloud::bindings() { return *bindings_; }

// The caller must hold mu_, and the pointer is good only until rows_ gains or loses an element.
FakeBindings::Row* FakeBindings::find_row(const std::string& id) {
    for (auto& [k, r] : rows_)
        if (k == id) return &r;
    return nullptr;
}

FakeResponse FakeBindings::roster(const FakeRequest& r) {
    if (auto refused = FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
        return *refused;
    const auto now = cloud_.clock()->now();
    std::lock_guard lock(mu_);
    std::string token = bearer_of(r);
    bool any_token = false, token_ok = false;
    // The bearer may match any row's token, not just that of a requested row, and one match opens
    // the whole roster. When no row has a token, every bearer is accepted, even an empty one.
    for (const auto& [id, row] : rows_) {
        if (row.device_token.empty()) continue;
        any_token = true;
        token_ok = token_ok || row.device_token == token;
    }
    if (any_token && !token_ok) return FakeResponse::json(401, {{"error", "unauthorized"}});
    std::vector<std::string> wanted;
    if (auto it = r.query.find("row_ids"); it != r.query.end())
        for (auto id : std::views::split(std::string_view(it->second), ','))
            wanted.emplace_back(id.begin(), id.end());
    json rows = json::array();
    for (const auto& [id, row] : rows_) {
        // Without row_ids every row is listed. Requested ids that have no row are left out
        // silently, and "count" covers only the rows listed.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end())
            continue;
        json j{{"id", id}, {"binding_state", row.state}, {"display_name", row.display_name}};
        j["organization_id"] = row.organization_id ? json(*row.organization_id) : json(nullptr);
        rows.push_back(std::move(j));
    }
    json body{{"rows", rows},
              {"count", rows.size()},
              {"snapshot_at", snapshot_at_ ? *snapshot_at_ : format_rfc3339(now)},
              {"org_peers", json::array()}};
    // Applied last, so an extra member with a name already in the body, such as "rows", replaces
    // the built value.
    for (auto& [k, v] : roster_extra_.items()) body[k] = v;
    return FakeResponse::json(200, body);
}

FakeResponse FakeBindings::action(const FakeRequest& r, const std::string& id,
                                  const std::string& action) {
    if (auto refused = FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
        return *refused;
    std::lock_guard lock(mu_);
    Row* row = find_row(id);
    // Only an activation whose header names the same row as the path can create one. The new row
    // takes its token and proof from this request, so the checks below pass now and hold later
    // requests to the same credentials.
    if (!row && adopt_ && action == "activate" && r.header("x-hub-row-id") == id) {
        Row adopted;
        adopted.device_token = bearer_of(r);
        adopted.device_proof = r.header("x-hub-device-proof").value_or("");
        rows_.emplace_back(id, std::move(adopted));
        row = &rows_.back().second;
        // Runs with mu_ held and before the state becomes "active", so a callback that waits for
        // another thread needing mu_ would hang.
        if (adopted_) adopted_(id);
    }
    if (!row) return FakeResponse::json(404, {{"error", "binding not found"}});
    if (!row->device_token.empty() && bearer_of(r) != row->device_token)
        return FakeResponse::json(403, {{"error", "forbidden"}});
    if (r.header("x-hub-row-id") != id)
        return FakeResponse::json(400, {{"error", "row id header mismatch"}});
    if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
        return FakeResponse::json(403, {{"error", "device proof mismatch"}});
    if (action == "activate") {
        row->state = "active";
        return FakeResponse{204, "", "application/json", {}};
    }
    if (action == "unbind") {
        // Unbinding keeps the row, so it still shows in the roster as revoked until an
        // acknowledgement removes it.
        row->state = "revoked";
        return FakeResponse::json(200, {{"ok", true}});
    }
    if (action == "detach-ack" || action == "revoke-ack") {
        // row points into rows_ and must not be used after this. A repeated acknowledgement finds
        // no row and gets 404.
        std::erase_if(rows_, [&](const auto& kv) { return kv.first == id; });
        return FakeResponse::json(200, {{"ok", true}});
    }
    return FakeResponse::json(404, {{"error", "unknown action"}});
}

FakeResponse FakeBindings::rename(const FakeRequest& r, const std::string& id) {
    if (auto refused = FakeCloud::machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
        return *refused;
    std::lock_guard lock(mu_);
    Row* row = find_row(id);
    // Unlike activation, a rename never creates a row, even while adoption is on.
    if (!row) return FakeResponse::json(404, {{"error", {{"message", "hub not found"}}}});
    if (r.header("x-hub-row-id") != id)
        return FakeResponse::json(400, {{"error", "row id header mismatch"}});
    if (!row->device_token.empty() && bearer_of(r) != row->device_token)
        return FakeResponse::json(403, {{"message", "forbidden"}});
    if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
        return FakeResponse::json(403, {{"message", "device proof mismatch"}});
    json body = r.json();
    // The member must be present: an explicit null is stored as the new name, while a body without
    // display_name gets 422 and changes nothing.
    if (!body.is_object() || !body.contains("display_name") ||
        !(body["display_name"].is_string() || body["display_name"].is_null()))
        return FakeResponse::json(422, {{"error", "display_name must be a string or null"}});
    row->display_name = body["display_name"];
    return FakeResponse::json(200, {{"id", id}, {"display_name", row->display_name}});
}

void FakeBindings::put_row(const std::string& row_id, Row row) {
    std::lock_guard lock(mu_);
    // Replaces the whole row but keeps its place, so the roster order stays that of first
    // insertion; the old token and proof are gone as well.
    if (Row* r = find_row(row_id))
        *r = std::move(row);
    else
        rows_.emplace_back(row_id, std::move(row));
}

std::optional<FakeBindings::Row> FakeBindings::row(const std::string& row_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, r] : rows_)
        if (k == row_id) return r;
    return std::nullopt;
}

void FakeBindings::add_delivery(json delivery) {
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(delivery));
}

void FakeBindings::set_snapshot_at(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    // The text goes into the roster unchecked, so a test can send a stale or malformed time;
    // nullopt returns to the cloud's clock.
    snapshot_at_ = std::move(text);
}

void FakeBindings::set_roster_extra(json extra) {
    std::lock_guard lock(mu_);
    roster_extra_ = std::move(extra);
}

void FakeBindings::adopt_unknown_rows(bool on, std::function<void(const std::string&)> adopted) {
    std::lock_guard lock(mu_);
    // The flag and the callback are swapped under one lock, so no activation sees a new flag with
    // an old callback. Turning adoption off leaves rows already adopted in place.
    adopt_ = on;
    adopted_ = std::move(adopted);
}

std::vector<json> FakeBindings::enrollments() const {
    std::lock_guard lock(mu_);
    return enrollments_;
}

}  // namespace plenwarth::test
