#pragma once
// Check plans on a FakeCloud: the tables the check-plan step reads and
// writes.
//
// - "pack_video_check_plans": plans seeded by the test (plan_row), read with
//   the poll and claimed, done or failed by conditional PATCHes; a race
//   between stations is settled by the fake's one write lock, as the service
//   settles it.
// - "pack_video_events": the "ai" events. How an insert is answered is
//   scripted (set_event_answer): with the stored row and its fresh id
//   ("pack_video_events-<n>"), stored but answered with an empty list, or
//   refused (403, nothing stored).
// - "pack_cameras": only what the station lookup reads; seeded by the test
//   with put_cameras (the camera roster's own fake may own the table).
//
// Route keys for faults: kPlansReadRoute, kPlansPatchRoute, kEventsRoute
// ("GET /rest/v1/pack_cameras" for the lookup).
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeCheckPlans {
public:
    static constexpr const char* kPlans = "pack_video_check_plans";
    static constexpr const char* kEvents = "pack_video_events";
    static constexpr const char* kCameras = "pack_cameras";
    static constexpr const char* kPlansReadRoute = "GET /rest/v1/pack_video_check_plans";
    static constexpr const char* kPlansPatchRoute = "PATCH /rest/v1/pack_video_check_plans";
    static constexpr const char* kEventsRoute = "POST /rest/v1/pack_video_events";

    enum class EventAnswer { WithId, Empty, Refused };

    explicit FakeCheckPlans(FakeCloud& cloud);

    void put_plans(nlohmann::json rows);
    nlohmann::json plans() const;
    // The plan with this id, or null.
    nlohmann::json plan(const std::string& id) const;
    nlohmann::json events() const;
    // Rows of "pack_cameras" ({"id", "station_id", ...}).
    void put_cameras(nlohmann::json rows);
    void set_event_answer(EventAnswer answer);

    // A pending plan row; created_at and expected left out when absent.
    static nlohmann::json plan_row(std::string id, std::string station_id, std::string check_kind,
                                   std::string trigger_point, std::optional<std::string> created_at,
                                   std::optional<nlohmann::json> expected = std::nullopt,
                                   std::string organization_id = "org-1",
                                   std::string window_id = "win-1");

private:
    FakeCloud& cloud_;
    mutable std::mutex mu_;
    EventAnswer event_answer_ = EventAnswer::WithId;  // guarded by mu_
};

}  // namespace plenwarth::test
