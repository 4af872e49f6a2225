#pragma once
// The cloud rows of detection events (table `vision_events`): one for an
// event record of the event engine, one for a detector's auto-pause. Keys in
// ascending order; times in UTC RFC 3339 with "+00:00" and 0, 3, 6 or 9
// fraction digits. Never fail.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "vision/vision_event.hpp"

namespace plenwarth {

// The identity of the camera (or recorder group) whose events the rows
// describe. `camera_id` is read by the sink, not by the rows.
struct SinkContext {
    std::string organization_id;
    std::string camera_name;
    std::optional<std::string> warehouse_id;
    std::optional<std::string> hub_id;
    std::optional<std::string> camera_id;
    std::optional<std::string> point_label;
    std::optional<std::string> target_kind;
    std::optional<std::string> target_ref;

    // Copies a camera's detection input: organization_id, name, warehouse_id,
    // hub_id, camera_id (always present), label, target_kind, target_ref.
    template <class Input>
    static SinkContext from_input(const Input& in) {
        SinkContext x;
        x.organization_id = in.organization_id;
        x.camera_name = in.name;
        x.warehouse_id = in.warehouse_id;
        x.hub_id = in.hub_id;
        x.camera_id = in.camera_id;
        x.point_label = in.label;
        x.target_kind = in.target_kind;
        x.target_ref = in.target_ref;
        return x;
    }
};

inline constexpr const char* kPackKey = "vision-core";
inline constexpr const char* kEvidenceKeyframeOnly = "keyframe_only";

// The row of an event record `v` of key `k` in context `x`.
nlohmann::json record_to_row(const VisionEventRecord& v, const SinkContext& x, const EventKey& k);

// The row of the meta event "detector_auto_paused" for camera `camera_id`
// (empty for none), detector `detector_code` and `reason`, at `now`: event id
// "evt_pause_{camera}_{unix ms}", all three times `now`.
nlohmann::json meta_pause_row(const SinkContext& x, const std::string& camera_id,
                              const std::string& detector_code, const std::string& reason,
                              UtcTime now);
// The same at the system clock's current time.
nlohmann::json meta_pause_row(const SinkContext& x, const std::string& camera_id,
                              const std::string& detector_code, const std::string& reason);

}  // namespace plenwarth
