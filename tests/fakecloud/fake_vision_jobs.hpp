#pragma once
// The network-recorder job queue of the machine API on a FakeCloud: job
// claims, job results and recorder reports, on device-signed requests.
//
// Every request is recorded, then checked: "x-hub-id" must name a station
// given to add_station, "x-device-ts" must be within ±300 s of the fake's
// clock, and "x-device-signature" must be the Ed25519 signature (strict
// Base64) of "{label}\n{hub id}\n{ts}" by that station's public key, the
// label being the one of the route. Anything else answers 403
// {"code":"VN-AUTH"}.
//
// Claims hand out the first queued job with a fresh attempt token
// ({"job": {...}}), or {"job": null}; scripted claim answers (malformed ones)
// come first. Results name the job and attempt: an unknown job answers 404,
// a closed job or a stale token 409; a "final" result closes the job.
// Reports are kept. Faults (204, an HTML 500, a dropped connection) go
// through FakeCloud::set_fault with the route keys below.
//
// Thread-safe.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth {
class Clock;
}

namespace plenwarth::test {

class FakeVisionJobs {
public:
    static constexpr const char* kClaimPath = "/api/vision-edge/nvr-jobs/claim";
    static constexpr const char* kResultPath = "/api/vision-edge/nvr-jobs/result";
    static constexpr const char* kReportPath = "/api/vision-edge/nvr-discovery/report";
    static constexpr const char* kClaimRoute = "POST /api/vision-edge/nvr-jobs/claim";
    static constexpr const char* kResultRoute = "POST /api/vision-edge/nvr-jobs/result";
    static constexpr const char* kReportRoute = "POST /api/vision-edge/nvr-discovery/report";

    // `clock` (null: the system clock) is the time the timestamps are held to.
    explicit FakeVisionJobs(FakeCloud& cloud, std::shared_ptr<const Clock> clock = nullptr);

    // The stations whose requests are taken: hub row id and raw public key.
    void add_station(std::string hub_row_id, std::string public_raw);

    // Queues a job object (its "id" and whatever else the claim hands out).
    void queue(nlohmann::json job);
    // Answers for the next claims that pass the checks, in order.
    void script_claims(std::vector<FakeResponse> answers);
    // The running job gets a new attempt (a stale claim taken over); its
    // token is returned and the old one answers 409 from now on.
    std::string reclaim(const std::string& job_id);

    struct Job {
        nlohmann::json spec;
        std::string state = "queued";          // queued, running, closed
        std::string attempt_token;             // of the current attempt
        std::vector<nlohmann::json> progress;  // accepted progress bodies
        std::optional<nlohmann::json> final_body;
    };
    std::optional<Job> job(const std::string& id) const;
    // Bodies of the accepted recorder reports, in order.
    std::vector<nlohmann::json> reports() const;
    // Requests of `path` (every route when empty), refused ones included.
    std::vector<FakeRequest> requests(std::string_view path = {}) const;
    // Requests answered 403.
    std::size_t refused() const;

private:
    std::optional<FakeResponse> refusal(const FakeRequest& r, std::string_view label) const;
    // Records the request; its refusal (counted) when it fails the checks.
    std::optional<FakeResponse> admit(const FakeRequest& r, std::string_view label);
    FakeResponse claim(const FakeRequest& r);
    FakeResponse result(const FakeRequest& r);
    FakeResponse report(const FakeRequest& r);

    FakeCloud& cloud_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> stations_;  // guarded by mu_
    std::vector<Job> jobs_;                                      // guarded by mu_
    std::vector<FakeResponse> scripted_;                         // guarded by mu_
    std::vector<nlohmann::json> reports_;                        // guarded by mu_
    std::vector<FakeRequest> requests_;                          // guarded by mu_
    std::size_t refused_ = 0;                                    // guarded by mu_
    std::size_t attempts_ = 0;                                   // guarded by mu_
};

}  // namespace plenwarth::test
