#pragma once
// The vision side of the data service on a FakeCloud: the camera registry
// and the tables the vision round reads and writes.
//
// - "vision_cameras": registry rows (camera_row); PATCH changes the rows its
//   filter selects, refusing columns outside the table (400 "PGRST204").
// - "vision_warehouse_settings", "vision_coverage": reads; without_coverage()
//   drops the coverage table (an older service: 404 "42P01").
// - "vision_events": upserts must name "organization_id,event_id";
//   "edge_action_executions" upserts "organization_id,idempotency_key" and
//   takes only the columns of an action row. Either refuses another conflict
//   list (400 "42P10").
// - "platform_config": key/value rows (set_switch).
// - Key frames land in the bucket "dezi-zidado" (FakeCloud::storage_object).
// A query naming a column outside a table's schema answers 400.
//
// Each table has its own route ("GET /rest/v1/vision_cameras", ...), so a
// fault can be scripted for one. Thread-safe (the FakeCloud's locks).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeVisionSync {
public:
    static constexpr const char* kCameras = "vision_cameras";
    static constexpr const char* kSettings = "vision_warehouse_settings";
    static constexpr const char* kCoverage = "vision_coverage";
    static constexpr const char* kEvents = "vision_events";
    static constexpr const char* kActions = "edge_action_executions";
    static constexpr const char* kPlatformConfig = "platform_config";
    static constexpr const char* kBucket = "dezi-zidado";

    explicit FakeVisionSync(FakeCloud& cloud);

    void put_cameras(nlohmann::json rows);
    nlohmann::json cameras() const;
    void put_settings(nlohmann::json rows);
    void put_coverage(nlohmann::json rows);
    void without_coverage();
    // One platform_config row {"key": key, "value": value}, replacing the key's.
    void set_switch(const std::string& key, nlohmann::json value);
    nlohmann::json events() const;
    nlohmann::json actions() const;

    // The requests to one table (all methods), in order.
    std::vector<FakeRequest> requests_to(const std::string& table) const;
    // The storage uploads, in order.
    std::vector<FakeRequest> uploads() const;

    // A registry row of `hub_id` in `org`, created at `created_at`, with
    // `extra` merged over it.
    static nlohmann::json camera_row(std::string id, std::string hub_id, std::string org,
                                     std::string created_at,
                                     nlohmann::json extra = nlohmann::json::object());

private:
    FakeResponse upsert(const FakeRequest& r, const std::string& table, const char* conflict);
    FakeCloud& cloud_;
};

}  // namespace plenwarth::test
