#pragma once
// The warehouse-execution side of the back end on a FakeCloud: the ingest
// route of device events and the two tables the claim round reads and writes.
//
// Ingest ("POST /api/wms/wes/hub-device-events"): every request is recorded
// (body and headers) and answered with the next scripted reply, or by default
// with a receipt that takes the event ({"data":{"results":[{"ok":true}]}}).
// A delay or a dropped connection goes through FakeCloud::set_fault with
// kIngestRoute.
//
// Tables "wes_device_jobs" and "wes_automation_pauses" are data-service tables
// of the fake (filters, order, limit, conditional PATCH); this class seeds them
// and reads them back.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class FakeWes {
public:
    static constexpr const char* kIngestRoute = "POST /api/wms/wes/hub-device-events";
    static constexpr const char* kJobs = "wes_device_jobs";
    static constexpr const char* kPauses = "wes_automation_pauses";

    explicit FakeWes(FakeCloud& cloud);

    // Replies for the next ingest requests, in order (then the default).
    void script_ingest(std::vector<FakeResponse> replies);
    // A receipt reply with one result.
    static FakeResponse receipt(const nlohmann::json& result);
    std::vector<FakeRequest> ingest_requests() const;
    std::vector<nlohmann::json> ingested() const;  // parsed bodies, in order

    // Jobs and pauses (JSON arrays of rows).
    void put_jobs(nlohmann::json rows);
    nlohmann::json jobs() const;
    void put_pauses(nlohmann::json rows);

    // A queued job row for `device` with the columns the round reads and filters.
    static nlohmann::json job(std::string id, std::string device, std::string org,
                              nlohmann::json extra = nlohmann::json::object());

private:
    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::vector<FakeResponse> script_;
    std::vector<FakeRequest> requests_;
};

}  // namespace plenwarth::test
