#pragma once
// The packing-camera roster side of the back end on a FakeCloud: the cloud's
// camera registry and the table of devices the stations report.
//
// - "pack_cameras": the registry. Reads with a select may embed the joined
//   packing station as "alias:table(cols)" (the roster asks for
//   "station:wms_packing_stations(name)"): each answered row then carries
//   under `alias` the listed members of the object the stored row holds
//   under that name, or null when it holds none. With
//   CameraSchema::WithoutStableId the table is an older one without
//   "stable_id": a query naming it answers 400 "42703", a PATCH setting it
//   400 "PGRST204". PATCH changes the rows its filter selects.
// - "pack_hub_discovered_cameras": upserts on "hub_id,local_key"; its
//   columns are the eight of a discovery row (and "id"); a row of a local
//   key given to refuse_local_keys is refused (400, "23514"), also one that
//   would merge into a stored row.
//
// Each table has a route of its own, so a fault can be scripted for one:
// kReadRoute, kPatchRoute, kDiscoveredRoute.
//
// Thread-safe.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakePackCameras {
public:
    static constexpr const char* kCameras = "pack_cameras";
    static constexpr const char* kDiscovered = "pack_hub_discovered_cameras";
    static constexpr const char* kReadRoute = "GET /rest/v1/pack_cameras";
    static constexpr const char* kPatchRoute = "PATCH /rest/v1/pack_cameras";
    static constexpr const char* kDiscoveredRoute = "POST /rest/v1/pack_hub_discovered_cameras";

    enum class CameraSchema { Current, WithoutStableId };

    explicit FakePackCameras(FakeCloud& cloud, CameraSchema schema = CameraSchema::Current);

    void set_camera_schema(CameraSchema schema);
    // Replaces the registry (a JSON array of row objects; "station" may hold
    // the joined station object).
    void put_cameras(nlohmann::json rows);
    nlohmann::json cameras() const;
    nlohmann::json discovered() const;
    void refuse_local_keys(std::set<std::string> keys);

    // The requests to one table, in order (all methods).
    std::vector<FakeRequest> requests_to(const std::string& table) const;

    // A registry row of the station `hub_id`, created at `created_at`.
    static nlohmann::json camera_row(std::string id, std::string hub_id, bool enabled,
                                     std::string created_at);

private:
    FakeResponse read(const FakeRequest& r);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::set<std::string> refused_keys_;  // guarded by mu_
};

}  // namespace plenwarth::test
