/*
 * Builds the JSON rows for detection events and for a detector's automatic pause. Both start from
 * base_row(), which supplies the context's members and fixed values, and then add their own; apart
 * from "confidence", which only event records carry, the two have the same keys. Optional context
 * values that are absent become null instead of being left out.
 */
#include "vision/detect/event_rows.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json_access.hpp"
#include "base/time.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

// The members both kinds of row share.
json base_row(const SinkContext& x) {
    // nlohmann::json sorts object keys, so the order of the assignments does not affect the
    // output.
    json row = json::object();
    row["organization_id"] = x.organization_id;
    row["warehouse_id"] = json_access::or_null(x.warehouse_id);
    row["hub_id"] = json_access::or_null(x.hub_id);
    row["point_label"] = json_access::or_null(x.point_label);
    row["evidence_tier"] = kEvidenceKeyframeOnly;
    row["delayed"] = false;
    return row;
}

// `ref` is taken as JSON because a pause row may pass null where an event row passes a text.
json business_ref(const SinkContext& x, json ref) {
    return json{{"kind", json_access::or_null(x.target_kind)},
                {"ref", std::move(ref)},
                {"camera_name", x.camera_name},
                {"pack_key", kPackKey}};
}

json camera_or_null(const std::string& camera_id) {
    return camera_id.empty() ? json(nullptr) : json(camera_id);
}

}  // namespace

json record_to_row(const VisionEventRecord& v, const SinkContext& x, const EventKey& k) {
    json row = base_row(x);
    row["event_id"] = v.event_id;
    row["event_type"] = v.event_type;
    row["category"] = v.category;
    row["severity"] = v.severity;
    row["lifecycle"] = v.lifecycle;
    row["started_at"] = format_rfc3339_offset(v.started_at);
    row["last_seen_at"] = format_rfc3339_offset(v.last_seen_at);
    row["recovered_at"] =
        v.recovered_at ? json(format_rfc3339_offset(*v.recovered_at)) : json(nullptr);
    row["trigger_count"] = v.trigger_count;
    // JSON has no NaN or infinity, so a confidence that is not finite is stored as null, like a
    // missing one.
    row["confidence"] = v.confidence && std::isfinite(*v.confidence)
                            ? json(static_cast<double>(*v.confidence))
                            : json(nullptr);
    row["shadow"] = v.shadow;
    row["camera_id"] = camera_or_null(k.camera_id);
    // The event's own entity comes before the context's target: entity key "dock-3" with target
    // "7" gives "dock-3". With neither, the reference is an empty text.
    std::string ref = !k.entity_key.empty() ? k.entity_key : x.target_ref.value_or("");
    row["business_ref"] = business_ref(x, std::move(ref));
    row["detector_code"] = v.detector_code;
    row["detector_version"] = v.detector_version;
    row["pack_version"] = v.pack_version;
    row["detail"] = v.detail;
    return row;
}

json meta_pause_row(const SinkContext& x, const std::string& camera_id,
                    const std::string& detector_code, const std::string& reason, UtcTime now) {
    json row = base_row(x);
    // Formatted once so the three times match exactly; the pause is recorded as an event already
    // over.
    const std::string t = format_rfc3339_offset(now);
    // Camera "c1" at 1.5 seconds after the Unix epoch gives "evt_pause_c1_1500".
    row["event_id"] = fmt::format("evt_pause_{}_{}", camera_id, unix_millis(now));
    row["event_type"] = "detector_auto_paused";
    row["category"] = "device";
    row["severity"] = "P2";
    row["lifecycle"] = "recovered";
    row["started_at"] = t;
    row["last_seen_at"] = t;
    row["recovered_at"] = t;
    row["trigger_count"] = 1;
    row["shadow"] = false;
    row["camera_id"] = camera_or_null(camera_id);
    row["business_ref"] = business_ref(x, json_access::or_null(x.target_ref));
    row["detector_code"] = detector_code;
    row["detector_version"] = "1.0.0";
    row["pack_version"] = "1.0.0";
    row["detail"] = json{{"reason", reason}};
    return row;
}

json meta_pause_row(const SinkContext& x, const std::string& camera_id,
                    const std::string& detector_code, const std::string& reason) {
    // The clock is read once, so the id and the times describe the same instant.
    return meta_pause_row(x, camera_id, detector_code, reason, system_clock()->now());
}

}  // namespace plenwarth
