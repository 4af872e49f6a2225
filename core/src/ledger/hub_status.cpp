/*
 * Builds the bodies and query strings for the hub's own cloud row and judges the errors that come
 * back, while sending nothing itself. A status write is prepared as a list of attempts, each with
 * fewer optional segments than the one before, together with flags for what it carries. The node
 * class is the one segment with memory here: once marked as reported for a row,
 * node_class_segment_for yields nothing for it, and the mark is shared by the whole process.
 */
#include "ledger/hub_status.hpp"

#include <set>

#include "base/build_info.hpp"
#include "base/json_merge.hpp"
#include "base/row_marks.hpp"
#include "camera/vision_discovery/capability.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/sb_client.hpp"
#include "dimensioning/dim_report.hpp"
#include "live/live_report.hpp"
#include "logging/env.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

// Created on first use and held in memory, so after a restart the node class is offered again for
// each row.
RowMarks& node_class_marks() {
    static RowMarks m;
    return m;
}

}  // namespace

json hub_row_sync_body(const CloudCfg& cfg, const Segment& env, const Segment& dim,
                       const Clock& clock) {
    json body = json::object();
    body["name"] = cfg.display_name;
    body["platform"] = cfg.platform;
    body["hub_version"] = std::string(build_version());
    body["last_heartbeat_at"] = now_iso(clock);
    if (cfg.warehouse_id) body["warehouse_id"] = *cfg.warehouse_id;
    body = merge_env_segment(std::move(body), env);
    return dim_report::merge_dim_segment(std::move(body), dim);
}

std::vector<HubRowAttempt> hub_row_sync_attempts(const CloudCfg& cfg, const Segment& env,
                                                 const Segment& dim, const Segment& live,
                                                 const Segment& discovery,
                                                 const Segment& node_class, const Clock& clock) {
    std::vector<HubRowAttempt> out;
    json full = hub_row_sync_body(cfg, env, dim, clock);
    full = vision_discovery::merge_discovery_capability_segment(std::move(full), discovery);
    full = merge_members(std::move(full), node_class);
    full = live_report::merge_live_segment(std::move(full), live);
    // The flags are taken from the inputs, so whoever sends the attempt can tell which segments
    // went with it.
    out.push_back(
        {std::move(full), dim.has_value(), discovery.has_value(), node_class.has_value()});
    // With dim and discovery given there are three rungs: all, then dim without discovery, then
    // environment only. With discovery alone the middle rung would equal the last, so there are
    // two; with no optional segment there is one.
    const bool declarations = discovery || node_class;
    const bool reports = dim || live;
    if (declarations && reports) {
        json body = live_report::merge_live_segment(hub_row_sync_body(cfg, env, dim, clock), live);
        out.push_back({std::move(body), dim.has_value(), false, false});
    }
    if (declarations || reports)
        out.push_back({hub_row_sync_body(cfg, env, std::nullopt, clock), false, false, false});
    return out;
}

json hub_row_create_body(const CloudCfg& cfg, const Segment& env, const Segment& dim, bool with_dim,
                         const Clock& clock) {
    json body = json::object();
    body["organization_id"] = cfg.organization_id;
    body["warehouse_id"] = cfg.warehouse_id ? json(*cfg.warehouse_id) : json(nullptr);
    body["name"] = cfg.display_name;
    body["platform"] = cfg.platform;
    body["hub_version"] = std::string(build_version());
    body["last_heartbeat_at"] = now_iso(clock);
    body = merge_env_segment(std::move(body), env);
    // With with_dim false a dimensioning segment is ignored even when given, so the same inputs
    // can produce a body without it.
    if (with_dim) body = dim_report::merge_dim_segment(std::move(body), dim);
    return body;
}

Segment node_class_segment_for(std::string_view hub_row_id) {
    if (node_class_marks().has(hub_row_id)) return std::nullopt;
    return json{{"node_class", "edge_box"}};
}

void mark_node_class_reported(std::string_view hub_row_id) { node_class_marks().mark(hub_row_id); }

// The codes are searched for in the whole text, so "Supabase 500: 23514" counts although its
// status does not start with 4, while a plain "Supabase 503" does not.
bool is_deterministic_rejection(std::string_view error) {
    if (error.size() >= 10 && error.starts_with("Supabase 4")) return true;
    for (std::string_view code : {"PGRST204", "42703", "23514"})
        if (error.find(code) != std::string_view::npos) return true;
    return false;
}

// The state filter travels with the write itself, so no separate check is needed beforehand; a row
// that is no longer active matches nothing and stays unchanged.
std::string hub_row_patch_query(std::string_view hub_row_id) {
    return RestQuery().eq("id", hub_row_id).eq("binding_state", "active").str();
}

std::string hub_row_state_query(std::string_view hub_row_id) {
    return RestQuery().eq("id", hub_row_id).select("binding_state").str();
}

void clear_legacy_slot_fields(HubConfig& cfg) {
    cfg.cloud.enabled = false;
    cfg.cloud.organization_id.clear();
    cfg.cloud.warehouse_id.reset();
    cfg.cloud.hub_row_id.reset();
    cfg.cloud.api_base.reset();
    cfg.cloud.org_name.reset();
    cfg.cloud.warehouse_name.reset();
    cfg.hub.token_hash.reset();
}

}  // namespace plenwarth::cloud
