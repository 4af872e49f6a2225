#pragma once
// Check plans on a FakeCloud: the tables the check-plan step reads and
// writes besides the events.
//
// - "pack_video_check_plans": plans seeded by the test (plan_row), read with
//   the poll and claimed, done or failed by conditional PATCHes; a race
//   between stations is settled by the fake's one write lock, as the service
//   settles it.
// - the "ai" events ("pack_video_events", with scripted insert answers) are
//   FakePvKeyframes' (fakecloud/fake_pv_keyframes.hpp);
// - "pack_cameras": only what the station lookup reads; seeded by the test
//   with put_cameras (the camera roster's own fake may own the table).
//
// Route keys for faults: kPlansReadRoute, kPlansPatchRoute ("GET
// /rest/v1/pack_cameras" for the lookup).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeCheckPlans {
public:
    static constexpr const char* kPlans = "pack_video_check_plans";
    static constexpr const char* kCameras = "pack_cameras";
    static constexpr const char* kPlansReadRoute = "GET /rest/v1/pack_video_check_plans";
    static constexpr const char* kPlansPatchRoute = "PATCH /rest/v1/pack_video_check_plans";

    explicit FakeCheckPlans(FakeCloud& cloud);

    void put_plans(nlohmann::json rows);
    nlohmann::json plans() const;
    // The plan with this id, or null.
    nlohmann::json plan(const std::string& id) const;
    // Rows of "pack_cameras" ({"id", "station_id", ...}).
    void put_cameras(nlohmann::json rows);

    // A pending plan row; created_at and expected left out when absent.
    static nlohmann::json plan_row(std::string id, std::string station_id, std::string check_kind,
                                   std::string trigger_point, std::optional<std::string> created_at,
                                   std::optional<nlohmann::json> expected = std::nullopt,
                                   std::string organization_id = "org-1",
                                   std::string window_id = "win-1");

private:
    FakeCloud& cloud_;
};

}  // namespace plenwarth::test
