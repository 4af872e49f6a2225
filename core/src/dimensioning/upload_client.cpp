/*
 * Sends a measurement record to the cloud and sorts the outcome into accepted data or an
 * UploadError. upload_measurement first settles the address and the token, then posts the record
 * and passes status and body to read_measurement_answer. The error's permanent flag steers the
 * caller: failures before an answer arrives are transient, so the record can wait for a later try,
 * and only an answer from the cloud can make one permanent.
 */
#include "dimensioning/upload_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/http_client.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "bindings/reconcile.hpp"
#include "camera/onvif.hpp"
#include "config/api_base.hpp"
#include "config/config.hpp"

namespace plenwarth::dimensioning {

namespace {

constexpr const char* kNoBase = "云端地址未配置（dimensioning.api_base / cloud.api_base）";
constexpr const char* kNoToken = "Hub 设备令牌未配置（dimensioning.device_token）";

// False is the permanent flag. Missing settings use this as well, since a record held back for
// them can go out once they are filled in.
UploadError transient(std::string message) { return {std::move(message), false}; }

}  // namespace

// The dimensioning address goes before the general cloud one; a blank text counts as unset and
// falls through. The value is returned untrimmed.
std::optional<std::string> api_base_of(const HubConfig& config) {
    for (const auto* base : {&config.dimensioning.api_base, &config.cloud.api_base})
        if (*base && !trim(**base).empty()) return *base;
    return std::nullopt;
}

// The token becomes part of a request header, so one that fails the header check is treated like a
// missing one.
std::optional<std::string> usable_device_token(const HubConfig& config) {
    const auto& token = config.dimensioning.device_token;
    if (!token || trim(*token).empty() || !header_value_ok(*token)) return std::nullopt;
    return *token;
}

// Strips every trailing slash first: "base//" gives "base/api/dim/measurements", without a doubled
// slash.
std::string measurements_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/api/dim/measurements";
}

std::expected<nlohmann::json, UploadError> upload_measurement(const HubConfig& config,
                                                              const nlohmann::ordered_json& body,
                                                              const UploadOptions& options) {
    const auto base = api_base_of(config);
    if (!base) return std::unexpected(transient(kNoBase));
    // Must come before the request is built, because the request carries the device token. The log
    // line drops any user info in the address, so credentials there are not written out.
    const auto checked = validate_diag_api_base(*base);
    if (!checked) {
        spdlog::warn("量方云端地址未通过校验，不发送设备令牌：{}", strip_userinfo(trim(*base)));
        return std::unexpected(transient(kNoBase));
    }
    const auto token = usable_device_token(config);
    if (!token) return std::unexpected(transient(kNoToken));

    HttpRequest req;
    req.method = "POST";
    // Uses the address the validation returned, not the configured text.
    req.url = measurements_url(*checked);
    req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    req.body = json_access::compact_text(body);
    req.timeout = options.timeout;
    const HttpClient client;
    auto resp = client.send(req);
    if (!resp) return std::unexpected(transient("上行失败（网络）：" + resp.error().message));

    return read_measurement_answer(resp->status, resp->body);
}

std::expected<nlohmann::json, UploadError> read_measurement_answer(long status,
                                                                   std::string_view body) {
    // A body that is not JSON, such as a proxy's error page, is no object and ends below as a
    // refusal with the error "unknown".
    const auto answer = rec::parse_json_or_discarded(body);
    const bool object = answer.is_object();
    // A 2xx status is not enough: "ok" must be the boolean true, so {"ok": 1} is a refusal.
    if (status >= 200 && status <= 299 && object) {
        const auto ok = answer.find("ok");
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            const auto data = answer.find("data");
            // Accepted without "data" returns null, which is still a success.
            return data == answer.end() ? nlohmann::json() : nlohmann::json(*data);
        }
    }
    std::string error = "unknown";
    if (object) {
        const auto e = answer.find("error");
        // The cloud's own words end up in log lines and dead letters.
        if (e != answer.end() && e->is_string())
            error = log_field(e->get_ref<const std::string&>());
    }
    // The status alone decides this; the error text serves only the message.
    const bool permanent = classify_http_status(status) == HttpClass::Final;
    return std::unexpected(
        UploadError{fmt::format("云端拒收（HTTP {}，{}）", status_text(status), error), permanent});
}

}  // namespace plenwarth::dimensioning
