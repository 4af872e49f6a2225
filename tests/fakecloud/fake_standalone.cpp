/*
 * Sets up five tables on a FakeCloud and lets a test seed them, read them back and script
 * refusals. The constructor declares the schemas, empties the tables and registers the routes;
 * after that the rows live in the cloud, and this object keeps only the list of refusals. The GET
 * and PATCH handlers ask refused() first and then hand the request to the cloud's table_rest,
 * while the inbox POST looks for a repeated key before it does so. The seeding methods read a
 * whole table, change the copy and put it back.
 */
#include "fakecloud/fake_standalone.hpp"

#include <utility>

namespace plenwarth::test {

using nlohmann::json;

namespace {

void append_row(FakeCloud& cloud, const char* table, json row) {
    json rows = cloud.table(table);
    rows.push_back(std::move(row));
    cloud.put_table(table, std::move(rows));
}

json row_with_id(const json& rows, const std::string& id) {
    // A row without an id yields null here, which equals no string, so it is passed over. The
    // first match wins.
    for (const auto& row : rows)
        if (row.value("id", json()) == id) return row;
    return nullptr;
}

}  // namespace

// The routes registered here capture this object, so it has to live for as long as the cloud may
// still serve a request to them.
FakeStandalone::FakeStandalone(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.set_table_schema(
        kHubRows, {"id", "hub_local_id", "binding_state", "organization_id", "device_token_hash",
                   "pairing_code_hash", "pairing_code_issued_at", "last_heartbeat_at", "os_version",
                   "arch", "env_report"});
    cloud_.set_table_schema(kConfig, {"id", "key", "organization_id", "station_id", "value"});
    cloud_.set_table_schema(kInbox,
                            {"id", "source_type", "idempotency_key", "payload_hash", "payload"});
    cloud_.set_table_schema(kWindows,
                            {"id", "hub_id", "started_at", "tracking_id", "status", "flags"});
    cloud_.set_table_schema(kFetchRequests,
                            {"id", "hub_id", "status", "window_id", "range_start", "range_end",
                             "expires_at", "kind", "created_at", "lan_access_token", "copy_sha256",
                             "completed_at", "error", "lan_token_issued_at"});
    for (const char* table : {kHubRows, kConfig, kInbox, kWindows, kFetchRequests})
        cloud_.put_table(table, json::array());

    // Makes the handler for one table. The table name is captured as a pointer, which holds
    // because the names are string literals.
    const auto pass = [this](const char* table) {
        return [this, table](const FakeRequest& r, const RouteParams&) {
            // The refusal is decided before table_rest runs, so a refused PATCH leaves its row as
            // it was and the client can repeat it.
            if (refused(r)) return FakeResponse::json(503, {{"message", "scripted refusal"}});
            return cloud_.table_rest(r, table);
        };
    };
    cloud_.route("GET", std::string("/rest/v1/") + kHubRows, pass(kHubRows));
    cloud_.route("PATCH", std::string("/rest/v1/") + kHubRows, pass(kHubRows));
    cloud_.route("GET", std::string("/rest/v1/") + kConfig, pass(kConfig));
    cloud_.route("GET", std::string("/rest/v1/") + kWindows, pass(kWindows));
    cloud_.route("PATCH", std::string("/rest/v1/") + kWindows, pass(kWindows));
    cloud_.route("GET", std::string("/rest/v1/") + kFetchRequests, pass(kFetchRequests));
    cloud_.route("PATCH", std::string("/rest/v1/") + kFetchRequests, pass(kFetchRequests));
    // The inbox's unique key: a repeat is a conflict unless the insert asks
    // to ignore duplicates on exactly that key.
    cloud_.route(
        "POST", std::string("/rest/v1/") + kInbox,
        [this](const FakeRequest& r, const RouteParams&) {
            // Both halves are needed: the conflict target spelled in exactly this order, and the
            // preference, which may stand among others in the header.
            const bool ignore = r.query.contains("on_conflict") &&
                                r.query.at("on_conflict") == "source_type,idempotency_key" &&
                                r.header("prefer").value_or("").find(
                                    "resolution=ignore-duplicates") != std::string::npos;
            const json body = r.json();
            // Only a single object is compared with the stored rows. A member missing on both
            // sides reads as null on both and counts as equal.
            if (!ignore && body.is_object())
                for (const auto& row : cloud_.table(kInbox))
                    if (row.value("source_type", json()) == body.value("source_type", json()) &&
                        row.value("idempotency_key", json()) ==
                            body.value("idempotency_key", json()))
                        return FakeResponse::json(
                            409, {{"code", "23505"},
                                  {"message", "duplicate key value violates unique constraint"}});
            return cloud_.table_rest(r, kInbox);
        });
}

void FakeStandalone::add_hub_row(const std::string& id, const std::string& hub_local_id,
                                 const std::string& binding_state,
                                 const std::optional<std::string>& organization_id,
                                 const std::optional<std::string>& device_token_hash) {
    // Only these three columns are certain to be in the row; a test adds others, such as the
    // pairing code's, through update_hub_row.
    json row{{"id", id}, {"hub_local_id", hub_local_id}, {"binding_state", binding_state}};
    if (organization_id) row["organization_id"] = *organization_id;
    if (device_token_hash) row["device_token_hash"] = *device_token_hash;
    append_row(cloud_, kHubRows, std::move(row));
}

void FakeStandalone::update_hub_row(const std::string& id, const json& values) {
    // Members in values replace those of the same name, nested objects as a whole, and the row's
    // other members stay. An unknown id changes no row and raises no error.
    json rows = cloud_.table(kHubRows);
    for (auto& row : rows)
        if (row.value("id", json()) == id) row.update(values);
    cloud_.put_table(kHubRows, std::move(rows));
}

json FakeStandalone::hub_row(const std::string& id) const {
    return row_with_id(cloud_.table(kHubRows), id);
}

void FakeStandalone::add_config(const std::string& key,
                                const std::optional<std::string>& organization_id,
                                const json& value) {
    // The row carries explicit nulls for the organization and station, and no id. The station
    // stays null; a given organization replaces the first null.
    json row{{"key", key}, {"organization_id", nullptr}, {"station_id", nullptr}, {"value", value}};
    if (organization_id) row["organization_id"] = *organization_id;
    append_row(cloud_, kConfig, std::move(row));
}

void FakeStandalone::add_config_without_value(const std::string& key,
                                              const std::optional<std::string>& organization_id) {
    // Differs from add_config with a null value: there the member exists and holds null, here the
    // row has no such member.
    json row{{"key", key}, {"organization_id", nullptr}, {"station_id", nullptr}};
    if (organization_id) row["organization_id"] = *organization_id;
    append_row(cloud_, kConfig, std::move(row));
}

json FakeStandalone::inbox() const { return cloud_.table(kInbox); }

void FakeStandalone::add_window(const json& row) { append_row(cloud_, kWindows, row); }

json FakeStandalone::window(const std::string& id) const {
    return row_with_id(cloud_.table(kWindows), id);
}

void FakeStandalone::add_fetch_request(const json& row) { append_row(cloud_, kFetchRequests, row); }

json FakeStandalone::fetch_request(const std::string& id) const {
    return row_with_id(cloud_.table(kFetchRequests), id);
}

void FakeStandalone::refuse(const std::string& route_key,
                            std::function<bool(const FakeRequest&)> when, int times) {
    std::lock_guard lock(mu_);
    // Refusals are kept in the order they were scripted, and an earlier one is used up before a
    // later one that accepts the same requests.
    refusals_.push_back({route_key, std::move(when), times});
}

bool FakeStandalone::refused(const FakeRequest& r) {
    // The lock makes finding a refusal and counting it down one step, so parallel requests cannot
    // share the last one. The predicate runs under this lock and must not call refuse(), which
    // takes the same mutex.
    std::lock_guard lock(mu_);
    for (auto& refusal : refusals_) {
        // Spent entries stay in the list and are skipped here. Two entries for one route with
        // times 1 and 2 refuse three requests, and the fourth goes through.
        if (refusal.times <= 0 || refusal.route_key != r.route) continue;
        if (refusal.when && !refusal.when(r)) continue;
        --refusal.times;
        return true;
    }
    return false;
}

std::vector<FakeRequest> FakeStandalone::requests_to(const std::string& table) const {
    std::vector<FakeRequest> out;
    for (auto& r : cloud_.requests())
        if (r.path == "/rest/v1/" + table) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> FakeStandalone::table_calls() const {
    std::vector<std::string> out;
    // The prefix is 9 characters long, so a PATCH of "/rest/v1/plenwarths" is listed as "PATCH
    // plenwarths".
    for (const auto& r : cloud_.requests())
        if (r.path.starts_with("/rest/v1/")) out.push_back(r.method + " " + r.path.substr(9));
    return out;
}

}  // namespace plenwarth::test
