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
// Every table has literal routes of its own (the k*Route keys), so a fault
// can be scripted per table and method.
//
// A test makes one beside its FakeCloud (it sets the window table's schema;
// do not combine it with FakePvPlay on one cloud).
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

    // The requests to one table, in order (all methods).
    std::vector<FakeRequest> requests_to(const std::string& table) const;
    // "METHOD table" of every request to the data service, in order.
    std::vector<std::string> table_calls() const;

private:
    FakeCloud& cloud_;
};

}  // namespace plenwarth::test
