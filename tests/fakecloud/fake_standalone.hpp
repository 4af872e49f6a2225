#pragma once
// The tables of standalone mode on a FakeCloud, kept strict (schemas, so a
// write or a filter naming an unknown column is refused as the service would):
// - "plenwarths": hub rows (id, hub_local_id, binding_state, organization_id,
//   device_token_hash, pairing_code_hash, pairing_code_issued_at,
//   last_heartbeat_at and the environment segment's columns). A heartbeat
//   PATCH filtered by "binding_state=eq.active" lands only on an active row.
// - "pack_config": configuration values (key, organization_id, station_id,
//   value); "is.null" filters pick the global rows.
// - "pack_event_inbox": hub events (id, source_type, idempotency_key,
//   payload_hash, payload), unique on (source_type, idempotency_key): a POST
//   with "on_conflict=source_type,idempotency_key" and "Prefer:
//   resolution=ignore-duplicates" ignores a repeat and still succeeds; a
//   repeat without them answers 409.
// - "pack_video_windows": packing windows (id, hub_id, started_at,
//   tracking_id, status, flags), read with two filters on started_at.
// - "pack_video_fetch_requests": clip fetch requests (id, hub_id, status,
//   window_id, range_start, range_end, expires_at, kind, created_at,
//   lan_access_token, copy_sha256, completed_at, error, lan_token_issued_at).
//   A PATCH is applied under the fake's lock, so a conditional claim
//   ("status=eq.queued") changes the row for one client only.
// Windows take PATCHes of their flags. `refuse` scripts a failure of a route
// that changes no row (a fault of FakeCloud still runs the handler).
// Every table has literal routes of its own (the k*Route keys), so a fault
// can be scripted per table and method.
//
// A test makes one beside its FakeCloud (it sets the window table's schema;
// do not combine it with FakePvPlay on one cloud).
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeStandalone {
public:
    static constexpr const char* kHubRows = "plenwarths";
    static constexpr const char* kConfig = "pack_config";
    static constexpr const char* kInbox = "pack_event_inbox";
    static constexpr const char* kWindows = "pack_video_windows";
    static constexpr const char* kHubRowsGet = "GET /rest/v1/plenwarths";
    static constexpr const char* kHubRowsPatch = "PATCH /rest/v1/plenwarths";
    static constexpr const char* kConfigGet = "GET /rest/v1/pack_config";
    static constexpr const char* kInboxPost = "POST /rest/v1/pack_event_inbox";
    static constexpr const char* kWindowsGet = "GET /rest/v1/pack_video_windows";
    static constexpr const char* kWindowsPatch = "PATCH /rest/v1/pack_video_windows";
    static constexpr const char* kFetchRequests = "pack_video_fetch_requests";
    static constexpr const char* kFetchGet = "GET /rest/v1/pack_video_fetch_requests";
    static constexpr const char* kFetchPatch = "PATCH /rest/v1/pack_video_fetch_requests";

    explicit FakeStandalone(FakeCloud& cloud);

    // A hub row as the cloud's pair endpoint makes it; absent values are left
    // out of the row (a missing column reads as null).
    void add_hub_row(const std::string& id, const std::string& hub_local_id,
                     const std::string& binding_state = "pending",
                     const std::optional<std::string>& organization_id = std::nullopt,
                     const std::optional<std::string>& device_token_hash = std::nullopt);
    // Merges `values` into the hub row `id` (null members stay null), as the
    // cloud would when it binds the row.
    void update_hub_row(const std::string& id, const nlohmann::json& values);
    // The hub row now (null when there is none).
    nlohmann::json hub_row(const std::string& id) const;

    // A configuration row; an absent organisation is the global row.
    void add_config(const std::string& key, const std::optional<std::string>& organization_id,
                    const nlohmann::json& value);
    // A row without a `value` member.
    void add_config_without_value(const std::string& key,
                                  const std::optional<std::string>& organization_id);

    // The inbox rows now, in arrival order.
    nlohmann::json inbox() const;

    // Appends a window row as given.
    void add_window(const nlohmann::json& row);
    // The window row now (null when there is none).
    nlohmann::json window(const std::string& id) const;

    // Appends a fetch request row as given.
    void add_fetch_request(const nlohmann::json& row);
    // The fetch request row now (null when there is none).
    nlohmann::json fetch_request(const std::string& id) const;

    // The next `times` requests of `route_key` that `when` accepts (null: any)
    // are answered 503 without touching a row.
    void refuse(const std::string& route_key, std::function<bool(const FakeRequest&)> when,
                int times = 1);

    // The requests to one table, in order (all methods).
    std::vector<FakeRequest> requests_to(const std::string& table) const;
    // "METHOD table" of every request to the data service, in order.
    std::vector<std::string> table_calls() const;

private:
    struct Refusal {
        std::string route_key;
        std::function<bool(const FakeRequest&)> when;
        int times = 0;
    };
    // Whether a scripted refusal takes this request (counting it).
    bool refused(const FakeRequest& r);

    FakeCloud& cloud_;
    std::mutex mu_;
    std::vector<Refusal> refusals_;  // guarded by mu_
};

}  // namespace plenwarth::test
