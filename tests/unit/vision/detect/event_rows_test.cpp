// The cloud rows of detection events.
#include "vision/detect/event_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/time.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// Fixes the JSON rows that detection events produce for the cloud. record_to_row combines an event
// record, the context of its camera and the event key, while meta_pause_row builds a similar row
// for a detector that was paused. One full comparison for each pins keys, constants and the form
// of times; the other tests start from the same record or context and vary single inputs to show
// nulls and fallbacks. The last test fills a SinkContext from a camera input.
SinkContext full_context() {
    SinkContext x;
    x.organization_id = "org1";
    x.camera_name = "Dock 3";
    x.warehouse_id = "wh1";
    x.hub_id = "hub1";
    x.camera_id = "cam1";
    x.point_label = "east door";
    x.target_kind = "dock";
    x.target_ref = "D3";
    return x;
}

// A complete event that has not recovered: recovered_at stays unset and comes out as null. The
// confidence 0.5 is exact in binary, so its text is the same in single and double precision.
VisionEventRecord record() {
    VisionEventRecord v;
    v.event_id = "2b7a4f0e-0c1d-4e5f-8a9b-0c1d2e3f4a5b";
    v.event_type = "intrusion";
    v.category = "security";
    v.severity = "P1";
    v.lifecycle = "triggered";
    v.started_at = *parse_rfc3339("2026-03-01T10:00:00Z");
    v.last_seen_at = *parse_rfc3339("2026-03-01T10:00:03.5Z");
    v.trigger_count = 1;
    v.confidence = 0.5f;
    v.detector_code = "intrusion_v1";
    v.detector_version = "1.2.0";
    v.pack_version = "7";
    v.detail = json{{"entity_key", "zone:a"}, {"score", 0.5}};
    return v;
}

TEST(EventRows, RowOfAnEventRecord) {
    // The reference comes from the key's entity, "zone:a", and not from the context's target D3,
    // which appears only when there is no entity. Whole seconds are written without a fraction,
    // 3.5 seconds as 03.500.
    const auto row =
        record_to_row(record(), full_context(), EventKey::make("cam1", "intrusion", "zone:a"));
    EXPECT_EQ(row.dump(),
              R"({"business_ref":{"camera_name":"Dock 3","kind":"dock","pack_key":"vision-core",)"
              R"("ref":"zone:a"},"camera_id":"cam1","category":"security","confidence":0.5,)"
              R"("delayed":false,"detail":{"entity_key":"zone:a","score":0.5},)"
              R"("detector_code":"intrusion_v1","detector_version":"1.2.0",)"
              R"("event_id":"2b7a4f0e-0c1d-4e5f-8a9b-0c1d2e3f4a5b","event_type":"intrusion",)"
              R"("evidence_tier":"keyframe_only","hub_id":"hub1",)"
              R"("last_seen_at":"2026-03-01T10:00:03.500+00:00","lifecycle":"triggered",)"
              R"("organization_id":"org1","pack_version":"7","point_label":"east door",)"
              R"("recovered_at":null,"severity":"P1","shadow":false,)"
              R"("started_at":"2026-03-01T10:00:00+00:00","trigger_count":1,)"
              R"("warehouse_id":"wh1"})");
}

TEST(EventRows, OptionalFieldsAndFallbacks) {
    struct Row {
        const char* why;
        std::optional<float> confidence;
        std::string entity;
        std::optional<std::string> target_ref;
        std::string camera;
        json expect_confidence;
        json expect_ref;
        json expect_camera;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // JSON has no NaN or infinity, so both become null. The expected 0.1 is cast from float
    // because widening keeps the rounding error and does not equal the double 0.1. The reference
    // falls back from the entity to the target and then to an empty text, never to null.
    const Row rows[] = {
        {"single precision widened", 0.1f, "e", "T", "cam1", static_cast<double>(0.1f), "e",
         "cam1"},
        {"NaN is null", nan, "e", "T", "cam1", nullptr, "e", "cam1"},
        {"infinity is null", inf, "e", "T", "cam1", nullptr, "e", "cam1"},
        {"absent is null", std::nullopt, "e", "T", "cam1", nullptr, "e", "cam1"},
        {"no entity: the target", 1.0f, "", "T", "cam1", 1.0, "T", "cam1"},
        {"neither: empty text", 1.0f, "", std::nullopt, "cam1", 1.0, "", "cam1"},
        {"group events: camera null", 1.0f, "nvr:h", std::nullopt, "", 1.0, "nvr:h", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        SinkContext x;  // no warehouse, hub, label or kind
        x.organization_id = "org1";
        x.target_ref = r.target_ref;
        VisionEventRecord v = record();
        v.confidence = r.confidence;
        // The context has no camera_id here, so the id in the row can only come from the key; an
        // empty one, as group events have, turns into null.
        const auto row = record_to_row(v, x, EventKey::make(r.camera, "intrusion", r.entity));
        EXPECT_EQ(row["confidence"], r.expect_confidence);
        EXPECT_EQ(row["business_ref"]["ref"], r.expect_ref);
        EXPECT_EQ(row["camera_id"], r.expect_camera);
        for (const char* k : {"warehouse_id", "hub_id", "point_label"})
            EXPECT_TRUE(row[k].is_null()) << k;
        EXPECT_TRUE(row["business_ref"]["kind"].is_null());
        // The camera name is a plain text and not an optional, so an unset one is written as ""
        // and not as null.
        EXPECT_EQ(row["business_ref"]["camera_name"], "");
    }
}

TEST(EventRows, RecoveredRowCarriesTheRecoveryTime) {
    VisionEventRecord v = record();
    v.lifecycle = "recovered";
    // Microseconds must survive: the fraction takes six digits here, against three for whole
    // milliseconds.
    v.recovered_at = *parse_rfc3339("2026-03-01T10:05:00.000123Z");
    // Above 2147483647, the largest signed 32-bit value, so a signed conversion on the way would
    // show as a wrong number in the dump.
    v.trigger_count = 4'000'000'000u;
    const auto row = record_to_row(v, full_context(), EventKey::make("cam1", "intrusion", "z"));
    EXPECT_EQ(row["recovered_at"], "2026-03-01T10:05:00.000123+00:00");
    EXPECT_EQ(row["lifecycle"], "recovered");
    EXPECT_EQ(row["event_id"], v.event_id);
    EXPECT_EQ(row["trigger_count"].dump(), "4000000000");
}

TEST(EventRows, PauseRow) {
    // The pause row's id is built from the camera and this time in milliseconds since 1970,
    // 1772359200123, so the fraction shows up in its last three digits.
    const UtcTime t = *parse_rfc3339("2026-03-01T10:00:00.123Z");
    // A pause is a single moment: started_at, last_seen_at and recovered_at are all t and the
    // lifecycle is already "recovered", so no later row is needed to close it. With no entity key
    // involved, the reference is the target D3.
    const auto row =
        meta_pause_row(full_context(), "cam1", "intrusion_v1", "事件频次异常（疑似故障）", t);
    EXPECT_EQ(row.dump(),
              R"({"business_ref":{"camera_name":"Dock 3","kind":"dock","pack_key":"vision-core",)"
              R"("ref":"D3"},"camera_id":"cam1","category":"device","delayed":false,)"
              R"("detail":{"reason":"事件频次异常（疑似故障）"},"detector_code":"intrusion_v1",)"
              R"("detector_version":"1.0.0","event_id":"evt_pause_cam1_1772359200123",)"
              R"("event_type":"detector_auto_paused","evidence_tier":"keyframe_only",)"
              R"("hub_id":"hub1","last_seen_at":"2026-03-01T10:00:00.123+00:00",)"
              R"("lifecycle":"recovered","organization_id":"org1","pack_version":"1.0.0",)"
              R"("point_label":"east door","recovered_at":"2026-03-01T10:00:00.123+00:00",)"
              R"("severity":"P2","shadow":false,"started_at":"2026-03-01T10:00:00.123+00:00",)"
              R"("trigger_count":1,"warehouse_id":"wh1"})");

    // No camera, no target, no warehouse or hub.
    SinkContext bare;
    bare.organization_id = "org1";
    const auto b = meta_pause_row(bare, "", "d", "r", t);
    // An empty camera leaves two underscores in a row, while camera_id itself becomes null.
    EXPECT_EQ(b["event_id"], "evt_pause__1772359200123");
    EXPECT_TRUE(b["camera_id"].is_null());
    EXPECT_TRUE(b["business_ref"]["ref"].is_null());  // null, unlike an event row's ""
    EXPECT_TRUE(b["warehouse_id"].is_null());
    EXPECT_TRUE(b["hub_id"].is_null());
    // The key is left out altogether, whereas an event row without a confidence carries it as
    // null.
    EXPECT_FALSE(b.contains("confidence"));
}

TEST(EventRows, ContextFromACameraInput) {
    // A type local to this test is enough, so from_input accepts whatever has members of these
    // names and needs no particular camera class. Some optionals are left empty to show that they
    // stay empty.
    struct Input {
        std::string camera_id = "cam1";
        std::string organization_id = "org1";
        std::string name;
        std::optional<std::string> hub_id;
        std::optional<std::string> warehouse_id = "wh1";
        std::optional<std::string> label = "point";
        std::optional<std::string> target_kind;
        std::optional<std::string> target_ref = "R";
    };
    const auto x = SinkContext::from_input(Input{});
    EXPECT_EQ(x.camera_id, "cam1");
    EXPECT_EQ(x.organization_id, "org1");
    EXPECT_EQ(x.camera_name, "");
    EXPECT_FALSE(x.hub_id);
    EXPECT_EQ(x.warehouse_id, "wh1");
    // The input calls this label and the context point_label, just as name becomes camera_name;
    // the other fields keep their names.
    EXPECT_EQ(x.point_label, "point");
    EXPECT_FALSE(x.target_kind);
    EXPECT_EQ(x.target_ref, "R");
}

}  // namespace
}  // namespace plenwarth
