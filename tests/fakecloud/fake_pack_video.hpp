#pragma once
// The packing-video side of the back end on a FakeCloud: the data-service
// tables the cloud tick writes and reads.
//
// - "pack_hub_recorder_status": one row per station (upserted on hub_id). Its
//   schema is the current one or, with RecorderSchema::Old, the older one
//   without "reason_code", "pending_segments" and "camera_permission": a
//   write naming one of them is refused (400, "PGRST204").
// - "pack_hub_camera_status": one row per (hub_id, camera_id); a row whose
//   camera id the camera table does not hold breaks the foreign key (409,
//   "23503"). Before set_known_cameras every id is accepted.
// - the check plans, their events and the camera stations: check_plans()
//   (fakecloud/fake_check_plans.hpp).
// - "pack_video_fetch_requests": viewer play sessions; seeded by the test,
//   closed by the station with a conditional PATCH.
//
// Each table has a route of its own, so a fault can be scripted for one
// table: kRecorderRoute, kCameraRoute, kFetchReadRoute, kFetchPatchRoute.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_check_plans.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_pv_segments.hpp"

namespace plenwarth::test {

class FakePackVideo {
public:
    static constexpr const char* kRecorderStatus = "pack_hub_recorder_status";
    static constexpr const char* kCameraStatus = "pack_hub_camera_status";
    static constexpr const char* kFetchRequests = "pack_video_fetch_requests";
    static constexpr const char* kRecorderRoute = "POST /rest/v1/pack_hub_recorder_status";
    static constexpr const char* kCameraRoute = "POST /rest/v1/pack_hub_camera_status";
    static constexpr const char* kFetchReadRoute = "GET /rest/v1/pack_video_fetch_requests";
    static constexpr const char* kFetchPatchRoute = "PATCH /rest/v1/pack_video_fetch_requests";

    enum class RecorderSchema { Current, Old };

    explicit FakePackVideo(FakeCloud& cloud, RecorderSchema schema = RecorderSchema::Current);

    void set_recorder_schema(RecorderSchema schema);
    // The camera ids the camera status rows may name (the foreign key).
    void set_known_cameras(std::set<std::string> ids);

    nlohmann::json recorder_rows() const;
    nlohmann::json camera_rows() const;
    void put_fetch_requests(nlohmann::json rows);
    nlohmann::json fetch_requests() const;

    // The check plans, their events and the camera stations.
    FakeCheckPlans& check_plans() { return check_plans_; }

    // The requests to one table, in order (all methods).
    std::vector<FakeRequest> requests_to(const std::string& table) const;

    // A fetch request row of this shape (created_at left out when absent).
    static nlohmann::json fetch_row(std::string id, std::string hub_id, std::string status,
                                    std::optional<std::string> created_at);

private:
    FakeCloud& cloud_;
    FakeCheckPlans check_plans_{cloud_};
    mutable std::mutex mu_;
    std::optional<std::set<std::string>> known_cameras_;  // guarded by mu_
    bool old_recorder_schema_ = false;                    // guarded by mu_

public:
    FakePvSegments segments{cloud_};  // "pack_video_segments" and reconciliation
};

}  // namespace plenwarth::test
