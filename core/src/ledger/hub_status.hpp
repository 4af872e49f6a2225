#pragma once
// The station's hub row in the cloud table "plenwarths": the status body
// written by every ledger round, the creation body of a new row, the retry
// ladder that strips optional segments when a write is refused, the node
// class segment with its reported mark, the deterministic-rejection test,
// the two query suffixes and the clearing of a revoked legacy slot.
//
// Pure apart from the clock read of the bodies and the process-wide node
// class mark (one mutex, held for one lookup or insert). Any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "cloud/cloud_cfg.hpp"

namespace plenwarth::cloud {

using Segment = std::optional<nlohmann::json>;

// Status body: "hub_version", "last_heartbeat_at" (now, milliseconds, "Z"),
// "name", "platform", "warehouse_id" (only when the channel has one), then
// the environment and dimensioning segments merged in. Keys ascending.
nlohmann::json hub_row_sync_body(const CloudCfg& cfg, const Segment& env, const Segment& dim,
                                 const Clock& clock = *system_clock());

// One rung of the ladder and the segments it carries (the environment
// segment rides on every rung; the live segment has no mark).
struct HubRowAttempt {
    nlohmann::json body;
    bool carries_dim = false;
    bool carries_discovery = false;
    bool carries_node_class = false;
    bool operator==(const HubRowAttempt&) const = default;
};

// One to three rungs, fullest first: everything; without the capability
// segments (only when discovery or node class and dim or live were given);
// environment only (whenever any of the four optional segments was given).
std::vector<HubRowAttempt> hub_row_sync_attempts(const CloudCfg& cfg, const Segment& env,
                                                 const Segment& dim, const Segment& live,
                                                 const Segment& discovery,
                                                 const Segment& node_class,
                                                 const Clock& clock = *system_clock());

// Creation body: "organization_id", "warehouse_id" (null when none), "name",
// "platform", "hub_version", "last_heartbeat_at", then the environment
// segment and, with `with_dim`, the dimensioning segment.
nlohmann::json hub_row_create_body(const CloudCfg& cfg, const Segment& env, const Segment& dim,
                                   bool with_dim, const Clock& clock = *system_clock());

// {"node_class": "edge_box"} until marked for `hub_row_id` in this process.
Segment node_class_segment_for(std::string_view hub_row_id);
void mark_node_class_reported(std::string_view hub_row_id);

// A refusal that will not change on a retry: "Supabase 4…" (at least 10
// bytes), or a text holding "PGRST204", "42703" or "23514" anywhere.
bool is_deterministic_rejection(std::string_view error);

// "?id=eq.<id>&binding_state=eq.active": a write with it lands only on an
// active row. The id is percent-encoded.
std::string hub_row_patch_query(std::string_view hub_row_id);
// "?id=eq.<id>&select=binding_state", the id percent-encoded.
std::string hub_row_state_query(std::string_view hub_row_id);

// Unbinds the legacy slot: cloud enabled false, organization_id empty,
// warehouse_id, hub_row_id, api_base, org_name, warehouse_name and the hub
// token_hash absent. The data-service address and key and the intended
// organisation stay. Does not save.
void clear_legacy_slot_fields(HubConfig& cfg);

}  // namespace plenwarth::cloud
