#pragma once
// The job store of the network-recorder discovery jobs on the machine API:
// every progress write, final result and recorder report of a job becomes one
// device-signed request (cloud/edge_claim.hpp), and its answer the result
// the discovery job expects.
//
// Results go to "/api/vision-edge/nvr-jobs/result", recorder reports to
// "/api/vision-edge/nvr-discovery/report". Bodies list their keys in
// ascending order. Only status 200 is success; 404 and 409 mean this attempt
// no longer owns the job (except a 404 with the code "VN-AUTH", a refused
// signature, which is passing for a progress write and an error for a final
// result). The store never retries and logs nothing:
// the job does both.
//
// Each call copies the configuration through the function it was given (so
// a changed key or base takes effect at the next call), holds no lock while
// it sends, and blocks its caller up to 30 s. Calls may overlap.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "camera/vision_discovery/job_store.hpp"
#include "cloud/edge_claim.hpp"
#include "config/config.hpp"

namespace plenwarth::cloud {

// {"attempt_token", "job_id", "kind": "progress", "progress", "stage"}.
nlohmann::json nvr_progress_body(const std::string& job_id, const std::string& attempt_token,
                                 const std::string& stage, const nlohmann::json& progress);

// {"attempt_token", "job_id", "kind": "final"} and, of the terminal value,
// only "channels", "progress", "failure_reason", "failure_detail" and
// "line_hint", when present (null ones too).
nlohmann::json nvr_final_body(const std::string& job_id, const std::string& attempt_token,
                              const nlohmann::json& terminal);

// {"hosts": [...]}: per recorder "found_at" (the clock's time for each,
// milliseconds and "Z"), "host", "source" ("onvif_ws_discovery") and
// "device_name", "model", "port" when known.
nlohmann::json nvr_report_body(const std::vector<vision_discovery::DiscoveredNvr>& devices,
                               const Clock& clock);

// The string member "code" of an answer body, else "".
std::string nvr_answer_code(const nlohmann::json& body);

// What a progress write's answer means to the job.
vision_discovery::ProgressWriteOutcome nvr_progress_outcome(const Result<NvrAnswer>& answer);
// True: taken; false: refused for this attempt (404, 409); an error otherwise
// ("nvr result http {status} {code}", or the request's own error), a 404
// with the code "VN-AUTH" (a refused signature) included.
Result<bool> nvr_final_outcome(const Result<NvrAnswer>& answer);
// Success on 200; "nvr report http {status} {code}" or the request's error.
Status nvr_report_outcome(const Result<NvrAnswer>& answer);

class NvrJobStore final : public vision_discovery::DiscoveryStore {
public:
    // A copy of the station's configuration, taken under its read lock.
    using ConfigCopy = std::function<HubConfig()>;

    NvrJobStore(ConfigCopy config, std::shared_ptr<const Clock> clock);

    vision_discovery::ProgressWriteOutcome write_progress(const std::string& job_id,
                                                          const std::string& attempt_token,
                                                          const std::string& stage,
                                                          const nlohmann::json& progress) override;
    Result<bool> write_terminal(const std::string& job_id, const std::string& attempt_token,
                                const nlohmann::json& terminal) override;
    Status report_discovered(const std::vector<vision_discovery::DiscoveredNvr>& devices) override;

private:
    Result<NvrAnswer> post(std::string_view label, std::string_view path,
                           const nlohmann::json& body) const;

    ConfigCopy config_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace plenwarth::cloud
