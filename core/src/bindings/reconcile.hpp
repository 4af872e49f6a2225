#pragma once
// The cloud's view of the station's bindings and the requests that keep the
// roster in step with it.
//
// Rules (pure, never fail): a roster reply becomes a checked `RosterSnapshot`;
// `deletion_candidates`, `candidates_stable`, `note_clearable` and
// `known_row_ids` tell the reconciliation round what it may do. A binding is
// deleted only when two snapshots fetched one after the other agree and the
// roster epoch did not move in between; the round applies changes through
// `BindingsStore`, never here.
//
// Requests to the machine API: each call builds its own HTTP client, sends one
// request, classifies the answer and returns a value or one error text. Nothing
// is retried and no state is shared, so calls may run concurrently. The calls
// block (up to the time-out): run them on a worker thread, never on an event
// loop thread. An authorisation refusal (401/403) of the roster fetch or of a
// binding action is an error text beginning "AUTH: ".
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/url_parts.hpp"
#include "bindings/bindings.hpp"

namespace plenwarth {

// ---- roster snapshot and rules ---------------------------------------------------

struct RosterRow {
    std::string hub_row_id;
    std::string state;  // after the checks: "active", "pending", "revoked" or "suspended"
    std::optional<std::string> organization_id;
    DisplayNameUpdate display_name;  // the row's instruction for the local display-name snapshot
    bool operator==(const RosterRow&) const = default;
};

struct RosterSnapshot {
    std::vector<RosterRow> rows;  // in reply order
    nlohmann::json org_peers;     // taken over unchanged (null when absent)
    std::uint64_t count = 0;      // rows the cloud says it sent
    UtcTime snapshot_at{};        // when the cloud took the snapshot (UTC)
    std::int64_t roster_grace_minutes = 10;
    std::int64_t tombstone_retention_days = 90;
    std::int64_t pair_pending_ttl_minutes = 10;

    // State of the first row with exactly this id.
    std::optional<std::string> row_state(std::string_view row_id) const;
};

// Reads a roster reply ({"data": {...}} or the object itself). Errors:
// "roster 响应缺 rows 数组", "roster 行缺 id", "roster 响应缺 count",
// "roster 响应缺 snapshot_at", "roster snapshot_at 解析失败: {}".
Result<RosterSnapshot> parse_roster_response(const nlohmann::json& reply);

// Row count equals `count`; ids unique; states one of the four cloud states.
// Errors: "roster 行数断言失败：count={} 实收 {} 行", "roster 行 id 重复：{}",
// "roster 行状态不自洽：{} = {}".
Status validate_snapshot(const RosterSnapshot& snap);

// Hub row ids of active bindings, recorded before snapshot_at minus the grace
// (at least one minute), whose row is missing or revoked; in roster order.
std::vector<std::string> deletion_candidates(const std::vector<BindingEntry>& entries,
                                             const RosterSnapshot& snap);
// The same texts the same number of times, in any order.
bool candidates_stable(std::vector<std::string> a, std::vector<std::string> b);
// Whether a binding's cloud-missing note may be cleared: its own row is live
// again, or a live row of the same (non-empty) organisation exists.
bool note_clearable(const std::optional<std::string>& hub_row_id, std::string_view org_id,
                    const RosterSnapshot& snap);
// Trimmed, non-empty, distinct hub row ids of the bindings, in first-seen order.
std::vector<std::string> known_row_ids(const std::vector<BindingEntry>& entries);

// ---- claim replies -------------------------------------------------------------

struct ClaimDelivery {
    std::string binding_id;  // hub row id of the delivered binding
    std::string organization_id;
    std::string device_token;  // memory only; the store keeps its digest
    std::optional<std::string> warehouse_name;
    std::optional<std::string> org_name;
    bool operator==(const ClaimDelivery&) const = default;
};

// Deliveries of a claim answer; incomplete ones are skipped with a warning.
// Error: "claim 响应缺 deliveries 数组".
Result<std::vector<ClaimDelivery>> parse_claim_response(const nlohmann::json& answer);

// ---- requests ------------------------------------------------------------------

inline constexpr std::chrono::seconds kMachineTimeout{10};

// Credentials and identity sent with a machine request (unchanged).
struct MachineAuth {
    std::string device_token;  // bearer token; no authorization header when empty
    std::string hub_row_id;    // "x-hub-row-id"
    std::string device_proof;  // "x-hub-device-proof"
};

struct MachineHttpOptions {
    std::chrono::milliseconds timeout = kMachineTimeout;  // total, per request
};

// "{base}/api/plenwarths/roster?hub_local_id=…[&row_ids=a,b]" (trailing slashes of base removed).
std::string roster_url(std::string_view base, std::string_view local_hub_id,
                       const std::vector<std::string>& row_ids);
// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(long status);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// authorization (when the token is set), content-type. Error: "通道凭证头非法".
Result<HeaderList> bearer_headers(std::string_view device_token);
// authorization, x-hub-row-id, x-hub-device-proof, content-type. Errors:
// "通道凭证头非法", "Hub 行 id 头非法", "设备自证头非法".
Result<HeaderList> machine_headers(const MachineAuth& auth);

// Whether a machine-API base may receive the station's credentials. Every
// request checks its base here before anything is sent; the configuration
// store's base-address check is the rule behind it.
bool machine_api_base_allowed(std::string_view base);

// GET roster; the reply is parsed and checked. Errors: "roster 请求失败: {}",
// "roster 响应读取失败: {}", "AUTH: roster 被拒 {}", "roster 被拒 {}: {}",
// "roster JSON 解析失败: {}", and those of the parser and the checks.
Result<RosterSnapshot> fetch_roster(std::string_view base, const MachineAuth& auth,
                                    std::string_view local_hub_id,
                                    const std::vector<std::string>& row_ids,
                                    const MachineHttpOptions& opts = {});

// POST {base}/{path} with bearer headers; the answer's JSON (null when blank).
// Errors: "{path} 请求失败: {}", "{path} 响应读取失败: {}", "{path} 被拒 {}: {}",
// "{path} 响应解析失败: {}".
Result<nlohmann::json> post_machine_json(std::string_view base, std::string_view path,
                                         std::string_view device_token, const nlohmann::json& body,
                                         const MachineHttpOptions& opts = {});

// POST {base}/api/plenwarths/{row id}/{action} with machine headers and `{}`
// (or `body`). Errors: "{action} 请求失败: {}", "AUTH: {action} 被拒 {}",
// "{action} 被拒 {}: {}".
Status post_device_action(std::string_view base, const MachineAuth& auth, std::string_view action,
                          const MachineHttpOptions& opts = {});
Status post_device_action_with_body(std::string_view base, const MachineAuth& auth,
                                    std::string_view action, const nlohmann::json& body,
                                    const MachineHttpOptions& opts = {});

// PATCH {base}/api/wms/plenwarths/{row id} with {"display_name": name|null}.
// Errors: "改名请求失败（网络不可达，本地未改动）: {}", "改名响应读取失败: {}",
// "改名被拒 {}: {}", "改名响应解析失败: {}".
Result<nlohmann::json> rename_hub_display_name(std::string_view base, const MachineAuth& auth,
                                               std::optional<std::string> display_name,
                                               const MachineHttpOptions& opts = {});

}  // namespace plenwarth
