#pragma once
// The dimensioning upload client: every exchange with the cloud's
// measurement endpoint (records, evidence confirmations, queued records)
// goes through upload_measurement.
//
// The device token travels only to a base that passes
// validate_diag_api_base (the maker's domains over https, or a local
// server); any other base is treated as no base, with one warning that
// names it without its user information.
//
// Blocking: each call builds its own HTTP client; call from a worker thread.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

// `dimensioning.api_base` when it holds a character that is not white space,
// else `cloud.api_base` by the same test; returned as stored.
std::optional<std::string> api_base_of(const HubConfig& config);

// `dimensioning.device_token` when it is set, not blank and may stand in an
// HTTP header (header_value_ok); any other token counts as none.
std::optional<std::string> usable_device_token(const HubConfig& config);

// The failure of one upload. `permanent`: the cloud answered 400..499 other
// than 408 and 429, so the body will never be accepted.
struct UploadError {
    std::string message;
    bool permanent = false;

    bool operator==(const UploadError&) const = default;
};

struct UploadOptions {
    // From the start of the request to the end of the answer's body.
    std::chrono::milliseconds timeout{std::chrono::seconds{30}};
};

// Posts `body` (compact JSON) to "<base without trailing '/'>/api/dim/measurements"
// with "Authorization: Bearer <token>" and "Content-Type: application/json"
// only. Success: the answer's `data` (null when it has none) when the status
// is 2xx and `ok` is the boolean true. Errors, in order of the checks:
// "云端地址未配置（dimensioning.api_base / cloud.api_base）",
// "Hub 设备令牌未配置（dimensioning.device_token）", "HTTP 客户端初始化失败：{}",
// "上行失败（网络）：{}", "云端拒收（HTTP {status phrase}，{error text or unknown}）"
// (the cloud's error text through log_field).
std::expected<nlohmann::json, UploadError> upload_measurement(const HubConfig& config,
                                                              const nlohmann::ordered_json& body,
                                                              const UploadOptions& options = {});

// The reading of the cloud's answer to a measurement post (the success and
// the "云端拒收…" error of upload_measurement): the answer's `data` when the
// status is 2xx and the body a JSON object whose `ok` is the boolean true.
std::expected<nlohmann::json, UploadError> read_measurement_answer(long status,
                                                                   std::string_view body);

// The measurement endpoint's URL for a checked base (trailing "/" removed).
std::string measurements_url(std::string_view base);

}  // namespace plenwarth::dimensioning
