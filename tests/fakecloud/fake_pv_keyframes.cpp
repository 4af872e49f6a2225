/*
 * Models the keyframe part of the back end: a station reads pending rows, asks for upload
 * addresses, PUTs the pictures and reports completion. Rows live in the cloud's tables, while
 * uploaded bytes, refusals and scripted answers live here under mu_. The steps are tied together
 * by the object key: sign() hands it out inside the upload address, put_upload() stores the bytes
 * under it, and complete() accepts an item only if those bytes are held. Event inserts are
 * separate and take their answers from a queue.
 */
#include "fakecloud/fake_pv_keyframes.hpp"

#include <fmt/format.h>

#include <utility>

#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {

namespace {
// Exists only for the side effect of its initialiser, which registers both paths during static
// initialisation. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kMachinePaths = FakeMachineApi::register_paths(
    {{"POST", FakePvKeyframes::kSignPath}, {"POST", FakePvKeyframes::kCompletePath}});
}  // namespace

using nlohmann::json;

namespace {

const std::vector<std::string> kOldKeyframeColumns = {
    "id", "hub_id", "organization_id", "status", "captured_at", "created_at", "error"};
// Added on top of the old columns by KeyframeSchema::Current, so the new schema is a superset of
// the old one.
const std::vector<std::string> kNewKeyframeColumns = {"event_id", "frame_role", "window_id",
                                                      "object_key", "bytes"};

// A missing member and one of another type, null included, both give "". json::value() would throw
// on a null member, so this is the form to use on rows and on items sent by the client.
std::string text_member(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

FakePvKeyframes::FakePvKeyframes(FakeCloud& cloud, KeyframeSchema schema) : cloud_(cloud) {
    key_of_ = [](const std::string& id) { return "kf-" + id; };
    set_keyframe_schema(schema);
    cloud_.set_table_schema(kEvents, {"id", "organization_id", "window_id", "event_type",
                                      "event_at", "payload", "created_at"});
    cloud_.set_table_schema(
        kWindows, {"id", "organization_id", "hub_id", "station_id", "shipment_id", "tracking_id",
                   "status", "opened_at", "closed_at", "started_at", "flags"});
    cloud_.put_table(kKeyframes, json::array());
    cloud_.put_table(kEvents, json::array());
    cloud_.put_table(kWindows, json::array());
    // A route of its own, so a fault can be scripted for the keyframe reads.
    cloud_.route("GET", std::string("/rest/v1/") + kKeyframes,
                 [this](const FakeRequest& r, const RouteParams&) {
                     return cloud_.table_rest(r, kKeyframes);
                 });
    cloud_.route("POST", std::string("/rest/v1/") + kEvents,
                 [this](const FakeRequest& r, const RouteParams&) { return insert_event(r); });

    // Sign and complete go through the machine API, while the upload is a plain cloud route, since
    // a presigned PUT comes without station credentials.
    auto& api = cloud_.machine_api();
    api.set_responder(kSignPath, [this](const FakeRequest& r) { return sign(r); });
    api.set_responder(kCompletePath, [this](const FakeRequest& r) { return complete(r); });
    cloud_.route("PUT", "/kf-upload/{key}", [this](const FakeRequest& r, const RouteParams& p) {
        return put_upload(r, p.at("key"));
    });
}

// Replaces the column list only and leaves the stored rows alone, so a test may switch schema
// midway.
void FakePvKeyframes::set_keyframe_schema(KeyframeSchema schema) {
    auto columns = kOldKeyframeColumns;
    if (schema == KeyframeSchema::Current)
        columns.insert(columns.end(), kNewKeyframeColumns.begin(), kNewKeyframeColumns.end());
    cloud_.set_table_schema(kKeyframes, std::move(columns));
}

json FakePvKeyframes::keyframe_row(std::string id, std::string hub_id, std::string captured_at,
                                   std::optional<std::string> window_id, std::string created_at) {
    json row{{"id", std::move(id)},
             {"hub_id", std::move(hub_id)},
             {"organization_id", "org-1"},
             {"status", "pending"},
             {"captured_at", std::move(captured_at)},
             {"created_at", std::move(created_at)}};
    // Leaving the key out, rather than storing null, keeps the row within the old schema's
    // columns.
    if (window_id) row["window_id"] = *window_id;
    return row;
}

void FakePvKeyframes::put_keyframes(json rows) { cloud_.put_table(kKeyframes, std::move(rows)); }
json FakePvKeyframes::keyframes() const { return cloud_.table(kKeyframes); }

json FakePvKeyframes::keyframe(const std::string& id) const {
    for (const auto& row : keyframes())
        if (text_member(row, "id") == id) return row;
    return nullptr;
}

void FakePvKeyframes::set_object_key(std::function<std::string(const std::string&)> key_of) {
    std::lock_guard lock(mu_);
    key_of_ = std::move(key_of);
}

void FakePvKeyframes::deny_sign(std::set<std::string> ids) {
    std::lock_guard lock(mu_);
    // Replaces the earlier set, so an empty set lifts the denial. refuse_complete() works the same
    // way.
    deny_sign_ = std::move(ids);
}

void FakePvKeyframes::refuse_complete(std::map<std::string, std::string> id_to_message) {
    std::lock_guard lock(mu_);
    refuse_complete_ = std::move(id_to_message);
}

// Takes no lock, and must not: sign() calls it while holding mu_, which is not recursive.
std::string FakePvKeyframes::upload_url(const std::string& object_key) const {
    return cloud_.base_url() + "/kf-upload/" + object_key;
}

std::optional<std::string> FakePvKeyframes::upload(const std::string& object_key) const {
    std::lock_guard lock(mu_);
    if (auto it = uploads_.find(object_key); it != uploads_.end()) return it->second;
    return std::nullopt;
}

std::size_t FakePvKeyframes::upload_count() const {
    std::lock_guard lock(mu_);
    return upload_count_;
}

std::vector<FakeRequest> FakePvKeyframes::sign_requests() const {
    return cloud_.machine_api().requests(kSignPath);
}
std::vector<FakeRequest> FakePvKeyframes::complete_requests() const {
    return cloud_.machine_api().requests(kCompletePath);
}

void FakePvKeyframes::script_event_inserts(std::vector<EventInsert> answers) {
    std::lock_guard lock(mu_);
    // Appends to what is still queued, unlike the setters above, so two calls play one after the
    // other.
    event_script_.insert(event_script_.end(), answers.begin(), answers.end());
}

json FakePvKeyframes::events() const { return cloud_.table(kEvents); }
void FakePvKeyframes::put_windows(json rows) { cloud_.put_table(kWindows, std::move(rows)); }
json FakePvKeyframes::windows() const { return cloud_.table(kWindows); }

FakeResponse FakePvKeyframes::sign(const FakeRequest& r) {
    const json body = r.json();
    // A body that is not an object, or lacks the member, ends up as null and gets the 400 below
    // instead of an exception.
    const auto ids = body.is_object() ? body.value("keyframeIds", json()) : json();
    if (!ids.is_array()) return FakeResponse::json(400, {{"ok", false}, {"error", "keyframeIds"}});
    // The table is read before mu_ is taken, so the cloud is not called with the lock held.
    std::set<std::string> pending;
    for (const auto& row : keyframes())
        if (text_member(row, "status") == "pending") pending.insert(text_member(row, "id"));
    json items = json::array();
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
        if (!id.is_string()) continue;
        const auto text = id.get<std::string>();
        // Ids left out get no error entry. Asked for a, b and c, with b already done and c denied,
        // the answer holds one item, for a, with the default object key "kf-a".
        if (!pending.contains(text) || deny_sign_.contains(text)) continue;
        // The callback runs under mu_, so a function given to set_object_key must not call methods
        // of this object that lock, or it deadlocks.
        const auto key = key_of_(text);
        items.push_back({{"keyframeId", text}, {"objectKey", key}, {"uploadUrl", upload_url(key)}});
    }
    return FakeMachineApi::receipt({{"items", items}});
}

FakeResponse FakePvKeyframes::complete(const FakeRequest& r) {
    const json body = r.json();
    const auto items = body.is_object() ? body.value("items", json()) : json();
    if (!items.is_array()) return FakeResponse::json(400, {{"ok", false}, {"error", "items"}});
    // A local copy: the loop edits it, and the whole table is replaced once after the last item.
    json rows = keyframes();
    json results = json::array();
    {
        std::lock_guard lock(mu_);
        for (const auto& item : items) {
            const auto id = text_member(item, "keyframeId");
            // Points into rows, which does not grow during the loop, so it stays valid. It stays
            // null for an unknown id; such an item is still answered by the branches below, but
            // changes no row.
            json* row = nullptr;
            for (auto& candidate : rows)
                if (text_member(candidate, "id") == id) row = &candidate;
            json result{{"keyframeId", id}, {"ok", true}};
            // Tested first, so a station can report a failure even for an id in refuse_complete. A
            // row that is no longer pending keeps its state, and the answer is still ok.
            if (item.contains("error")) {
                if (row && text_member(*row, "status") == "pending") {
                    (*row)["status"] = "failed";
                    (*row)["error"] = item["error"];
                }
            } else if (auto refused = refuse_complete_.find(id);
                       refused != refuse_complete_.end()) {
                result["ok"] = false;
                if (!refused->second.empty()) result["message"] = refused->second;
            } else if (const auto key = text_member(item, "objectKey"); !uploads_.contains(key)) {
                // The row is left as it was, so a pending keyframe stays pending and can be
                // signed, uploaded and completed again.
                result["ok"] = false;
                result["message"] = "object not uploaded";
            } else if (row) {
                (*row)["status"] = "done";
                (*row)["object_key"] = key;
                (*row)["bytes"] = item.value("bytes", json());
            }
            results.push_back(std::move(result));
        }
    }
    cloud_.put_table(kKeyframes, std::move(rows));
    return FakeMachineApi::receipt({{"results", results}});
}

FakeResponse FakePvKeyframes::put_upload(const FakeRequest& r, const std::string& key) {
    // A presigned address carries its own authority, so station credentials sent along count as a
    // client error. This comes before the content type check: a request with both mistakes gets
    // 400, not 415.
    for (const auto& [name, value] : r.headers)
        if (name == "apikey" || name == "authorization" || name.starts_with("x-hub-"))
            return FakeResponse::json(400, {{"error", "presigned address refuses " + name}});
    if (r.header("content-type") != "image/jpeg")
        return FakeResponse::json(415, {{"error", "content type must be image/jpeg"}});
    std::lock_guard lock(mu_);
    // A second PUT to the same key replaces the bytes but still counts: two PUTs of "kf-a" leave
    // one upload and a count of 2.
    uploads_[key] = r.body;
    ++upload_count_;
    return FakeResponse{200, "", "text/plain", {}};
}

FakeResponse FakePvKeyframes::insert_event(const FakeRequest& r) {
    EventInsert answer = EventInsert::WithId;
    {
        std::lock_guard lock(mu_);
        if (!event_script_.empty()) {
            // Each insert uses up one scripted answer, even if the table then refuses the row.
            // With the queue empty, the default WithId applies.
            answer = event_script_.front();
            event_script_.erase(event_script_.begin());
        }
    }
    if (answer == EventInsert::Refused)
        return FakeResponse::json(
            403, {{"code", "42501"},
                  {"message", "new row violates row-level security policy for table " +
                                  std::string(kEvents)}});
    auto stored = cloud_.table_rest(r, kEvents);
    // Only a successful answer is blanked, and it keeps its status: a 201 stays 201 with body [].
    // A refusal by the table passes through, so the client still sees the real error.
    if (answer == EventInsert::Empty && stored.status / 100 == 2)
        return FakeResponse::json(stored.status, json::array());
    return stored;
}

}  // namespace plenwarth::test
