#pragma once
// The parameter stages of the measuring and calibrating actions: each reads
// the request's `params` (a value that is not an object has no members) and
// gives what the handler passes on, or the operator's message. Pure: no
// lock, file or sidecar.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_access.hpp"
#include "base/result.hpp"
#include "dimensioning/station_actions.hpp"

namespace plenwarth {

namespace dim_params {

inline constexpr const char* kSubjectTypeBad = "subject_type 须为 item / carton / pallet 之一";
inline constexpr const char* kWeightBad = "weight_g 须为正整数（克）";
inline constexpr const char* kCloudSourceMissing = dimensioning::kCloudPathMissing;
inline constexpr const char* kCalibrateCloudMissing = "缺少 cloud_path（标定块点云文件）";
inline constexpr const char* kKnownShape = "known_mm 须为标定块三边数组 [L, W, H]（毫米）";
inline constexpr const char* kKnownValues = "known_mm 三边须为有限正数";
inline constexpr std::int64_t kDefaultSeed = 100;

// The member of an object `params`; nullptr otherwise.
using json_access::member;
// The seed under `key`, 100 unless it is an int64 integer.
std::int64_t seed_member(const nlohmann::json& params, std::string_view key);

// subject_type, weight_g, subject_ref, subject_code (that order of checks).
Result<dimensioning::SubjectMeta> subject_from_params(const nlohmann::json& params);

using dimensioning::resolve_cloud_path;

dimensioning::DualFrame dual_frame_from_params(const nlohmann::json& params,
                                               std::string_view path_key,
                                               std::string_view time_key);

// The block [L, W, H] in the given order.
Result<dimensioning::BlockMm> parse_known_mm(const nlohmann::json& params);

// Three texts, or nothing.
std::optional<dimensioning::BoardClouds> board_cloud_paths(const nlohmann::json& params,
                                                           std::string_view key);

// The checked parameters of a dual calibration.
using dimensioning::DualCalibration;
Result<DualCalibration> dual_calibration_params(const nlohmann::json& params);

}  // namespace dim_params

}  // namespace plenwarth
