/*
 * Sets up the tables and routes that a vision sync client reads and writes on a FakeCloud. The
 * rows and the request log live in the cloud, and this class holds no copy: the put and read
 * methods go straight to the cloud's tables. Reads and camera patches pass to the cloud's table
 * handler as they come, while event and action posts go through upsert(), which first checks the
 * conflict columns. The constructor must run before rows are put, since it resets the tables to
 * empty.
 */
#include "fakecloud/fake_vision_sync.hpp"

#include <utility>

namespace plenwarth::test {

using nlohmann::json;

namespace {

// Handed to set_table_schema() for the camera table. A column that a client or camera_row() starts
// to use belongs here too, so that the schema and the rows agree.
const std::vector<std::string> kCameraColumns = {"id",
                                                 "organization_id",
                                                 "hub_id",
                                                 "source_type",
                                                 "adapter_code",
                                                 "nvr_host",
                                                 "channel_no",
                                                 "source_ref",
                                                 "stream_sub",
                                                 "stream_main",
                                                 "status",
                                                 "credential_set",
                                                 "name",
                                                 "warehouse_id",
                                                 "zone_id",
                                                 "station_id",
                                                 "point_kind",
                                                 "detect_config",
                                                 "created_at",
                                                 "updated_at",
                                                 "clock_checked_at",
                                                 "clock_offset_ms"};

const std::vector<std::string> kActionColumns = {
    "id",           "organization_id", "hub_id",     "source_hub_id", "rule_id",
    "rule_version", "event_id",        "event_type", "camera_id",     "trigger_area_id",
    "action_code",  "target_area_id",  "device_id",  "device_ref",    "route",
    "status",       "idempotency_key", "error_code", "error_params",  "result",
    "executed_at"};

// The one place that builds the REST path for route registration; requests_to() compares against
// the same prefix.
std::string path_of(const char* table) { return std::string("/rest/v1/") + table; }

}  // namespace

FakeVisionSync::FakeVisionSync(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.set_table_schema(kCameras, kCameraColumns);
    cloud_.set_table_schema(kSettings, {"id", "organization_id", "warehouse_id", "timezone",
                                        "closed_windows", "exemptions", "updated_at"});
    cloud_.set_table_schema(kCoverage, {"id", "organization_id", "camera_id", "target_kind",
                                        "target_ref", "role", "effective_to"});
    cloud_.set_table_schema(kActions, kActionColumns);
    cloud_.set_table_schema(kPlatformConfig, {"id", "key", "value"});
    // The event table is emptied with the others although no schema is set for it above.
    for (const char* t : {kCameras, kSettings, kCoverage, kEvents, kActions, kPlatformConfig})
        cloud_.put_table(t, json::array());
    // The table pointer is captured by value because the loop variable is gone by the time a
    // request arrives; a reference to it would dangle.
    for (const char* t : {kCameras, kSettings, kCoverage, kPlatformConfig})
        cloud_.route("GET", path_of(t), [this, t](const FakeRequest& r, const RouteParams&) {
            return cloud_.table_rest(r, t);
        });
    cloud_.route("PATCH", path_of(kCameras), [this](const FakeRequest& r, const RouteParams&) {
        return cloud_.table_rest(r, kCameras);
    });
    // Each upload table has its own conflict key: events are told apart by event id within an
    // organization, actions by idempotency key within an organization.
    cloud_.route("POST", path_of(kEvents), [this](const FakeRequest& r, const RouteParams&) {
        return upsert(r, kEvents, "organization_id,event_id");
    });
    cloud_.route("POST", path_of(kActions), [this](const FakeRequest& r, const RouteParams&) {
        return upsert(r, kActions, "organization_id,idempotency_key");
    });
}

FakeResponse FakeVisionSync::upsert(const FakeRequest& r, const std::string& table,
                                    const char* conflict) {
    auto it = r.query.find("on_conflict");
    // The list is compared as text, so the same columns in another order, or with a space after
    // the comma, are refused as well. 42P10 is the PostgreSQL code for a conflict target that no
    // unique constraint matches. A refused request never reaches the table.
    if (it == r.query.end() || it->second != conflict)
        return FakeResponse::json(400, {{"code", "42P10"},
                                        {"message",
                                         "there is no unique or exclusion constraint "
                                         "matching the ON CONFLICT specification"}});
    return cloud_.table_rest(r, table);
}

void FakeVisionSync::put_cameras(json rows) { cloud_.put_table(kCameras, std::move(rows)); }
json FakeVisionSync::cameras() const { return cloud_.table(kCameras); }
void FakeVisionSync::put_settings(json rows) { cloud_.put_table(kSettings, std::move(rows)); }
void FakeVisionSync::put_coverage(json rows) { cloud_.put_table(kCoverage, std::move(rows)); }

void FakeVisionSync::without_coverage() {
    // Registers the same method and path as the constructor did, this time with an answer that
    // ignores the stored rows. 42P01 is PostgreSQL's code for an undefined table, so the client
    // sees a database that lacks this one.
    cloud_.route("GET", path_of(kCoverage), [](const FakeRequest&, const RouteParams&) {
        return FakeResponse::json(404, {{"code", "42P01"},
                                        {"message",
                                         "relation \"public.vision_coverage\" does "
                                         "not exist"}});
    });
}

void FakeVisionSync::set_switch(const std::string& key, json value) {
    json rows = cloud_.table(kPlatformConfig);
    json kept = json::array();
    // Dropping the rows with this key before adding the new one keeps a switch from appearing
    // twice. Setting "a" on rows a, b leaves b, a: the changed switch moves to the end. A row
    // without a "key" counts as having an empty one.
    for (auto& r : rows)
        if (r.value("key", "") != key) kept.push_back(std::move(r));
    kept.push_back(json{{"key", key}, {"value", std::move(value)}});
    cloud_.put_table(kPlatformConfig, std::move(kept));
}

json FakeVisionSync::events() const { return cloud_.table(kEvents); }
json FakeVisionSync::actions() const { return cloud_.table(kActions); }

std::vector<FakeRequest> FakeVisionSync::requests_to(const std::string& table) const {
    std::vector<FakeRequest> out;
    // The path must match in full, so a table whose name merely begins with this one isn't picked
    // up.
    for (auto& r : cloud_.requests())
        if (r.path == "/rest/v1/" + table) out.push_back(r);
    return out;
}

std::vector<FakeRequest> FakeVisionSync::uploads() const {
    std::vector<FakeRequest> out;
    // The slash after the bucket name keeps out buckets whose names only start the same way: with
    // "x/" as the ending, an object in "x-old" doesn't match.
    for (auto& r : cloud_.requests())
        if (r.path.starts_with(std::string("/storage/v1/object/") + kBucket + "/"))
            out.push_back(r);
    return out;
}

json FakeVisionSync::camera_row(std::string id, std::string hub_id, std::string org,
                                std::string created_at, json extra) {
    json row{{"id", std::move(id)},
             {"organization_id", std::move(org)},
             {"hub_id", std::move(hub_id)},
             {"source_type", "direct_rtsp"},
             {"adapter_code", "generic_onvif_rtsp"},
             {"status", "registered"},
             {"credential_set", false},
             {"created_at", std::move(created_at)}};
    // Applied last, so the caller's fields win over the defaults above: an extra of {"status":
    // "active"} replaces "registered" and leaves the rest. A nested object is replaced whole, not
    // merged, and a null is stored as null instead of removing the field. The argument must be a
    // JSON object, since update() throws on other types.
    row.update(extra);
    return row;
}

}  // namespace plenwarth::test
