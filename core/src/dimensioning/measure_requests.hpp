#pragma once
// Face of the dimensioning area: the rules of the measurement requests that
// the cloud writes into "dim_measure_requests": reading a row and the
// station's designation rows, whether a row may be claimed or was abandoned
// by this station, which scale gives the weight, how a measuring result ends
// the request, and the bodies that write the end back. No file, no network:
// the request channel passes the hub id, the time and the scales, and sends
// the bodies unchanged. The measuring itself: measure_for_request
// (station_actions.hpp). The code: measure_requests.cpp.
//
// Used by: jobs/dim_requests.hpp (the request channel's tick),
// jobs/dim_run.{hpp,cpp} (one claimed request carried out).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.hpp"

namespace plenwarth {
struct ScaleEntry;
}

namespace plenwarth::dimensioning {

// One request row; every text trimmed, blank texts absent.
struct DimMeasureRequest {
    std::string id;
    std::string organization_id;  // empty when absent
    std::string hub_id;
    std::string iot_device_id;
    std::optional<std::string> station_id;
    std::string subject_type = "item";
    std::optional<std::string> subject_ref;
    std::optional<std::string> subject_code;
    std::optional<std::string> scale_hint;
    std::string status;
    std::optional<std::string> claimed_at;
    std::optional<std::string> expires_at;
};

// Nothing when `id`, `hub_id`, `iot_device_id` or `status` is missing.
std::optional<DimMeasureRequest> parse_request(const nlohmann::json& row);

// Pending, this station's, and not expired (an expiry equal to now has
// passed; an unreadable expiry never expires).
bool is_claimable(const DimMeasureRequest& req, std::string_view hub_id, UtcTime now);
// Claimed by this station more than 60 whole seconds ago (a missing or
// unreadable claim time counts as abandoned).
bool is_recoverable_claimed(const DimMeasureRequest& req, std::string_view hub_id, UtcTime now);

// The hint ("none": no scale), else the designation, else the default
// scale, else the only one.
std::optional<ScaleEntry> resolve_scale_with_hint(std::span<const ScaleEntry> scales,
                                                  const std::optional<std::string>& hint,
                                                  const std::optional<std::string>& designated);

struct StationDesignations {
    std::optional<std::string> scale;
    // (ref_match_key, ref_source); the source empty when absent.
    std::optional<std::pair<std::string, std::string>> evidence_camera;
};

// The first usable row of each kind wins.
StationDesignations parse_designations(std::span<const nlohmann::json> rows);

struct MeasuredOutcome {
    std::optional<std::int64_t> weight_g;
    std::string client_ref;
    std::optional<std::string> measurement_id;
    std::optional<nlohmann::json> result_detail;
};
struct RejectedOutcome {
    std::string reject_code;
    std::string reject_message;
};
struct FailedOutcome {
    std::string failure_reason;
};
using MeasureOutcome = std::variant<MeasuredOutcome, RejectedOutcome, FailedOutcome>;

// How a measuring flow's result ends the request: measured (with the weight,
// the client reference, the record's id and the detail {scale_name,
// dispatch, evidence}), failed when the cloud refused the record, else
// rejected with the sidecar's code and message (a result that is not an
// object is a rejection without a code).
MeasureOutcome outcome_from_measure_result_detailed(const nlohmann::json& result,
                                                    std::optional<std::int64_t> weight_g,
                                                    const std::optional<std::string>& scale_name);

// The status text ("measured", "rejected", "failed") and the body (keys
// ascending) that end a request.
std::pair<std::string, nlohmann::json> writeback_for(const MeasureOutcome& outcome,
                                                     const std::string& completed_at);
// The body that ends an abandoned claim.
nlohmann::json timeout_recovery_writeback(const std::string& completed_at);

// --- The inner parts of the rules, read by their tests.

// Seconds after which a claim counts as abandoned.
inline constexpr std::int64_t kClaimAbandonedSecs = 60;

// {scale_name, dispatch, evidence} of a result whose `measured` is true.
std::optional<nlohmann::json> result_detail_from_measure_result(
    const nlohmann::json& result, const std::optional<std::string>& scale_name);

inline constexpr const char* kHubExecutionTimeout = "hub_execution_timeout";

}  // namespace plenwarth::dimensioning
