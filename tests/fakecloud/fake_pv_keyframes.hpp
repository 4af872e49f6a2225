#pragma once
// The back end's side of event keyframes and check-plan events on a
// FakeCloud: the tables, the machine API's keyframe routes as a model, and
// the storage the keyframe pictures are uploaded to.
//
// Tables (data-service REST):
// - "pack_video_keyframes": pending keyframe requests, seeded by the test
//   (keyframe_row). With KeyframeSchema::Old the table has only the older
//   columns (id, hub_id, organization_id, status, captured_at, created_at,
//   error), so a read selecting "window_id" is refused (400), as the service
//   refuses an unknown column. Reads have the route key
//   "GET /rest/v1/pack_video_keyframes" (for faults).
// - "pack_video_events": POST inserts answer as scripted (script_event_inserts):
//   WithId (the stored row, with a fresh id), Empty (stored, answered [])
//   or Refused (403, nothing stored); unscripted inserts answer WithId.
// - "pack_video_windows": order windows, seeded by the test.
//
// Machine routes (through FakeMachineApi, so credentials, the request log and
// scripted replies work as for every machine route):
// - "keyframes/sign" grants each requested id still pending in the table an
//   upload address upload_url(object key) with the object key given by
//   set_object_key (default "kf-<id>"); ids in deny_sign are left out.
// - "keyframes/complete": an item with "error" marks its row "failed" with
//   that error (the row must be pending) and is answered ok; an item with an
//   "objectKey" is answered ok when an upload of that key is held (the row
//   becomes "done" with the key, "bytes" and "captured_at"), else ok false
//   with "message" "object not uploaded"; ids in refuse_complete are answered
//   ok false (with the given message when not empty) unless the item is an
//   error.
//
// Uploads "PUT /kf-upload/{key}": 415 unless the content type is exactly
// "image/jpeg", 400 with any station credential header; otherwise the bytes
// are kept under the key. Fault route key: "PUT /kf-upload/{key}".
//
// Thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakePvKeyframes {
public:
    static constexpr const char* kKeyframes = "pack_video_keyframes";
    static constexpr const char* kEvents = "pack_video_events";
    static constexpr const char* kWindows = "pack_video_windows";
    static constexpr const char* kSignPath = "/api/wms/dezi-zidado/keyframes/sign";
    static constexpr const char* kCompletePath = "/api/wms/dezi-zidado/keyframes/complete";
    static constexpr const char* kUploadRoute = "PUT /kf-upload/{key}";

    enum class KeyframeSchema { Current, Old };
    enum class EventInsert { WithId, Empty, Refused };

    explicit FakePvKeyframes(FakeCloud& cloud, KeyframeSchema schema = KeyframeSchema::Current);

    void set_keyframe_schema(KeyframeSchema schema);

    // A pending keyframe row (window_id left out when absent).
    static nlohmann::json keyframe_row(std::string id, std::string hub_id, std::string captured_at,
                                       std::optional<std::string> window_id,
                                       std::string created_at);
    void put_keyframes(nlohmann::json rows);
    nlohmann::json keyframes() const;
    // The row of a keyframe id (null when none).
    nlohmann::json keyframe(const std::string& id) const;

    // ---- the sign and complete model -------------------------------------------
    void set_object_key(std::function<std::string(const std::string& id)> key_of);
    void deny_sign(std::set<std::string> ids);
    void refuse_complete(std::map<std::string, std::string> id_to_message);
    // "<base>/kf-upload/<key>".
    std::string upload_url(const std::string& object_key) const;
    // Uploaded pictures by object key, and how many PUTs were stored.
    std::optional<std::string> upload(const std::string& object_key) const;
    std::size_t upload_count() const;
    std::vector<FakeRequest> sign_requests() const;
    std::vector<FakeRequest> complete_requests() const;

    // ---- check-plan events and windows ------------------------------------------
    void script_event_inserts(std::vector<EventInsert> answers);
    nlohmann::json events() const;
    void put_windows(nlohmann::json rows);
    nlohmann::json windows() const;

private:
    FakeResponse sign(const FakeRequest& r);
    FakeResponse complete(const FakeRequest& r);
    FakeResponse put_upload(const FakeRequest& r, const std::string& key);
    FakeResponse insert_event(const FakeRequest& r);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::function<std::string(const std::string&)> key_of_;  // guarded by mu_, as below
    std::set<std::string> deny_sign_;
    std::map<std::string, std::string> refuse_complete_;
    std::map<std::string, std::string> uploads_;
    std::size_t upload_count_ = 0;
    std::vector<EventInsert> event_script_;
};

}  // namespace plenwarth::test
