/*
 * Models three back-end tables for packing video: recorder status, camera status and fetch
 * requests. Rows live in the FakeCloud's table engine, and this class adds checks in front of the
 * two status upserts: one for columns an old recorder schema lacks, one for camera ids that do not
 * exist. Each handler copies the setting it needs under mu_, releases the lock, checks the body
 * and only then calls the engine. A refused upsert therefore changes nothing.
 */
#include "fakecloud/fake_pack_video.hpp"

#include <utility>

namespace plenwarth::test {

using nlohmann::json;

namespace {

// The columns both schemas share. The current one adds three more, named in set_recorder_schema
// and again in the upsert check; the two lists must stay the same.
const std::vector<std::string> kOldRecorderColumns = {
    "hub_id",          "organization_id", "state",          "recording",
    "last_segment_at", "disk_used_bytes", "disk_cap_bytes", "over_cap_protected",
    "detail",          "updated_at"};

}  // namespace

FakePackVideo::FakePackVideo(FakeCloud& cloud, RecorderSchema schema) : cloud_(cloud) {
    set_recorder_schema(schema);
    cloud_.set_table_schema(
        kCameraStatus, {"organization_id", "hub_id", "camera_id", "local_key", "state", "reason",
                        "detail", "station_id", "last_snapshot_at", "snapshot_degraded_reason",
                        "snapshot_reason", "updated_at"});
    cloud_.set_table_schema(kFetchRequests, {"id", "hub_id", "organization_id", "status",
                                             "created_at", "error", "completed_at"});
    // The tables start empty but present, so they can be read before anything is written to them.
    cloud_.put_table(kRecorderStatus, json::array());
    cloud_.put_table(kCameraStatus, json::array());
    cloud_.put_table(kFetchRequests, json::array());

    // The table engine checks the columns of inserted rows only; an upsert
    // that merges into the stored row is checked here, as the service would.
    cloud_.route(
        "POST", std::string("/rest/v1/") + kRecorderStatus,
        [this](const FakeRequest& r, const RouteParams&) {
            bool old = false;
            {
                // The flag is copied so that mu_ is free again before the engine is called.
                std::lock_guard lock(mu_);
                old = old_recorder_schema_;
            }
            json body = r.json();
            // One row may come as a bare object; wrapping it lets the same loop check both forms.
            if (body.is_object()) body = json::array({body});
            if (old && body.is_array())
                for (const auto& row : body)
                    for (const char* c : {"reason_code", "pending_segments", "camera_permission"})
                        if (row.is_object() && row.contains(c))
                            return FakeResponse::json(
                                400, {{"code", "PGRST204"},
                                      {"message", std::string("Could not find the '") + c +
                                                      "' column of '" + kRecorderStatus +
                                                      "' in the schema cache"}});
            return cloud_.table_rest(r, kRecorderStatus);
        });
    cloud_.route("POST", std::string("/rest/v1/") + kCameraStatus,
                 [this](const FakeRequest& r, const RouteParams&) {
                     json body = r.json();
                     if (body.is_object()) body = json::array({body});
                     // Unset and empty differ: with no set given, every camera passes, while an
                     // empty set refuses each row.
                     std::optional<std::set<std::string>> known;
                     {
                         std::lock_guard lock(mu_);
                         known = known_cameras_;
                     }
                     if (known && body.is_array())
                         for (const auto& row : body) {
                             // A missing or non-string id becomes a value that fails the test
                             // below, so with the check on it counts as an unknown camera.
                             const auto id =
                                 row.is_object() ? row.value("camera_id", json()) : json();
                             // One unknown camera refuses the whole batch, including the rows with
                             // known ids before it.
                             if (!id.is_string() || !known->contains(id.get<std::string>()))
                                 return FakeResponse::json(
                                     409, {{"code", "23503"},
                                           {"message",
                                            "insert or update on table \"pack_hub_camera_status\" "
                                            "violates foreign key constraint"}});
                         }
                     return cloud_.table_rest(r, kCameraStatus);
                 });
    // Only reading and patching are routed here; test code supplies the rows through
    // put_fetch_requests.
    for (const char* method : {"GET", "PATCH"})
        cloud_.route(method, std::string("/rest/v1/") + kFetchRequests,
                     [this](const FakeRequest& r, const RouteParams&) {
                         return cloud_.table_rest(r, kFetchRequests);
                     });
}

// Sets two things that belong together: the flag, which the upsert handler checks for rows that
// merge, and the column list, which the engine checks for inserted rows. Changing only one would
// make the two kinds of upsert follow different schemas.
void FakePackVideo::set_recorder_schema(RecorderSchema schema) {
    {
        // The block ends the lock before the cloud is called.
        std::lock_guard lock(mu_);
        old_recorder_schema_ = schema == RecorderSchema::Old;
    }
    auto columns = kOldRecorderColumns;
    if (schema == RecorderSchema::Current)
        for (const char* c : {"reason_code", "pending_segments", "camera_permission"})
            columns.emplace_back(c);
    cloud_.set_table_schema(kRecorderStatus, std::move(columns));
}

// Turns the camera check on, or replaces its set. Passing an empty set does not turn it off again
// but refuses every row.
void FakePackVideo::set_known_cameras(std::set<std::string> ids) {
    std::lock_guard lock(mu_);
    known_cameras_ = std::move(ids);
}

json FakePackVideo::recorder_rows() const { return cloud_.table(kRecorderStatus); }
json FakePackVideo::camera_rows() const { return cloud_.table(kCameraStatus); }
// Replaces the whole table, so rows from an earlier call that should stay must be passed again.
void FakePackVideo::put_fetch_requests(json rows) {
    cloud_.put_table(kFetchRequests, std::move(rows));
}
json FakePackVideo::fetch_requests() const { return cloud_.table(kFetchRequests); }

std::vector<FakeRequest> FakePackVideo::requests_to(const std::string& table) const {
    std::vector<FakeRequest> out;
    for (auto& r : cloud_.requests())
        if (r.path == "/rest/v1/" + table) out.push_back(std::move(r));
    return out;
}

json FakePackVideo::fetch_row(std::string id, std::string hub_id, std::string status,
                              std::optional<std::string> created_at) {
    json row{{"id", std::move(id)}, {"hub_id", std::move(hub_id)}, {"status", std::move(status)}};
    // Without a time the member is absent from the row, not null.
    if (created_at) row["created_at"] = *created_at;
    return row;
}

}  // namespace plenwarth::test
