#pragma once
// The segment catalogue of the packing-video back end on a FakeCloud:
//
// - table "pack_video_segments", one row per (hub_id, file_name), with the
//   cloud's own column "protected" (absent on rows the station made; a test
//   protects a file with protect()). Its schema refuses any other column.
// - "GET" and "POST" have routes of their own (kReadRoute, kUpsertRoute), so
//   FakeCloud::set_fault scripts one of them; script_reads() answers the
//   next lookups in order (nothing in a slot: the table answers), for a
//   fault in the middle of a run of chunks; refuse_camera() refuses (409)
//   every upsert batch that carries a row of that camera id.
// - the reconcile route of the machine API ("/api/wms/dezi-zidado/segments/
//   reconcile", FakeMachineApi) keeps its scripted answers; reconcile_posts()
//   gives the bodies it received, in order.
//
// Thread-safe.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakePvSegments {
public:
    static constexpr const char* kTable = "pack_video_segments";
    static constexpr const char* kReadRoute = "GET /rest/v1/pack_video_segments";
    static constexpr const char* kUpsertRoute = "POST /rest/v1/pack_video_segments";
    static constexpr const char* kReconcilePath = "/api/wms/dezi-zidado/segments/reconcile";

    explicit FakePvSegments(FakeCloud& cloud);

    // The rows now.
    nlohmann::json rows() const;
    // Marks `file_name` of `hub_id` protected, adding a bare row when none is
    // there yet.
    void protect(const std::string& hub_id, const std::string& file_name, bool value = true);
    // Answers for the next lookups, in order (std::nullopt: the table's own).
    void script_reads(std::vector<std::optional<FakeResponse>> answers);
    void refuse_camera(std::string camera_id);

    // The requests to the table, in order.
    std::vector<FakeRequest> reads() const;    // GET
    std::vector<FakeRequest> upserts() const;  // POST
    // The "in.(…)" names of a lookup, decoded.
    static std::vector<std::string> lookup_names(const FakeRequest& read);
    // Bodies of the reconcile posts received (refused ones too), in order.
    std::vector<nlohmann::json> reconcile_posts() const;

private:
    std::vector<FakeRequest> requests(const std::string& method) const;

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::deque<std::optional<FakeResponse>> read_script_;  // guarded by mu_
    std::set<std::string> refused_cameras_;                // guarded by mu_
};

}  // namespace plenwarth::test
