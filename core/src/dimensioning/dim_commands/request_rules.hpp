#pragma once
// The inner parts of the measurement request rules (measure_requests.hpp
// holds the rules themselves): the claim age, the result detail of a
// measured request and the failure of an abandoned claim.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dimensioning/measure_requests.hpp"

namespace plenwarth::dimensioning {

// Seconds after which a claim counts as abandoned.
inline constexpr std::int64_t kClaimAbandonedSecs = 60;

// {scale_name, dispatch, evidence} of a result whose `measured` is true.
std::optional<nlohmann::json> result_detail_from_measure_result(
    const nlohmann::json& result, const std::optional<std::string>& scale_name);

inline constexpr const char* kHubExecutionTimeout = "hub_execution_timeout";

}  // namespace plenwarth::dimensioning
