#pragma once
// The calibration write-back: the calibration facts of cameras A and B the
// cloud has not acknowledged yet go to "POST <base>/api/dim/calibrations" in
// one JSON array; the acknowledged ones are stored in the sync state, so
// each fact is sent until the cloud takes it and never again afterwards.
// A round that fails is retried by the next calibration or flush.
//
// The device token goes only to a base that passes validate_diag_api_base,
// as with the measurement uploads; any other base counts as none. The
// acknowledgement is applied to the sync state under the file's lock, so a
// concurrent writer of the file (an upload mark, another round) keeps its
// members.
//
// Blocking: each call builds its own HTTP client; call from a worker thread,
// with a copy of the configuration (no configuration lock across the call).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dim_commands {

// "<checked base>/api/dim/calibrations" with "Authorization: Bearer <token>".
// Success: the reply's `data` (null when absent) for a 2xx reply whose `ok`
// is true. Errors, in order: "云端地址未配置（dimensioning.api_base /
// cloud.api_base）", "Hub 设备令牌未配置（dimensioning.device_token）",
// "回存失败（网络）：{}", "云端拒收（HTTP {status phrase}，{error or unknown}）".
std::expected<nlohmann::json, dimensioning::UploadError> upload_calibration(
    const HubConfig& config, const nlohmann::json& body,
    const dimensioning::UploadOptions& options = {});

// One round against the sync state at `sync_state`. Nothing pending: success,
// nothing sent. Errors: those of upload_calibration, "云端回执缺少 results（版本不匹配？）",
// "标定回存 ack 落盘失败：{}".
Status flush_calibration_writeback(const HubConfig& config, const std::filesystem::path& sync_state,
                                   const dimensioning::UploadOptions& options = {});
// The same on sync_state_path().
Status flush_calibration_writeback(const HubConfig& config);

// A round whose failure is only logged: "标定事实回存失败（将下轮重试）：{}".
void calibration_writeback_logged(const HubConfig& config, const std::filesystem::path& sync_state);

}  // namespace plenwarth::dim_commands
