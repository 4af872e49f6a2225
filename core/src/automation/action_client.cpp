#include "automation/action_client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "bindings/reconcile.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

namespace {

ActionFailure unreachable(std::string_view why) {
    return {kDeviceUnreachable, fmt::format("设备端不可达：{}", why)};
}

ActionFailure device_error(long status) {
    return {kDeviceError, fmt::format("设备端回非 2xx：{}", status_text(status))};
}

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

std::string action_url(std::string_view endpoint, std::string_view code) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string segment;
    if (code == ".")
        segment = "%2E";
    else if (code == "..")
        segment = "%2E%2E";
    else
        segment = url_encode(code);
    return fmt::format("{}/actions/{}", endpoint, segment);
}

bool action_endpoint_ok(std::string_view endpoint) {
    auto uri = boost::urls::parse_absolute_uri(endpoint);
    if (!uri) return false;
    const std::string scheme = to_lower_ascii(uri->scheme());
    return (scheme == "http" || scheme == "https") && uri->has_authority() &&
           !uri->encoded_host().empty();
}

ActionOutcome HttpActionClient::execute(std::string_view endpoint, std::string_view code,
                                        const nlohmann::json& body) const {
    if (!action_endpoint_ok(endpoint)) return std::unexpected(unreachable("端点不是 http(s) 地址"));
    HttpRequest req;
    req.method = "POST";
    req.url = action_url(endpoint, code);
    req.headers = {{"content-type", "application/json"}};
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout = kActionTimeout;
    req.connect_timeout = kActionTimeout;
    req.max_body = kActionMaxReply;
    req.follow_redirects = false;
    req.no_proxy = true;
    auto resp = client_.send(req);
    if (!resp) {
        // A failure after the head arrived is judged by its status: a 2xx
        // whose body was cut or too long reads as unreadable, any other is
        // the device's error.
        const long status = resp.error().status;
        if (status == 0) return std::unexpected(unreachable(mask_secrets(resp.error().message)));
        if (!is_success(status)) return std::unexpected(device_error(status));
        return nlohmann::json::object();
    }
    if (!is_success(resp->status)) return std::unexpected(device_error(resp->status));
    auto value = rec::parse_json_value(resp->body);
    if (!value) return nlohmann::json::object();
    return std::move(*value);
}

}  // namespace plenwarth
