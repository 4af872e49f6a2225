/*
 * Builds a client around a checked service address and sends single table requests with it. The
 * constructor is private and make() is the way in, so rest() can join base_ into a URL without
 * checking it again. Failures come back as texts for the caller, and nothing is retried here.
 */
#include "commands/data_service.hpp"

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/api_base.hpp"

namespace plenwarth::commands {

std::optional<DataServiceClient> DataServiceClient::make(std::string_view url, std::string anon_key,
                                                         std::string organization_id) {
    // The data service may be hosted anywhere: its own address rule, not the
    // maker's domain rule, decides where the key may go.
    auto base = validate_supabase_url(url);
    if (!base) return std::nullopt;
    return DataServiceClient(std::move(*base), std::move(anon_key), std::move(organization_id));
}

std::expected<nlohmann::json, std::string> DataServiceClient::rest(std::string_view method,
                                                                   std::string_view table,
                                                                   std::string_view query) const {
    HttpRequest req;
    req.method = std::string(method);
    // The query is pasted on as it stands, so the caller brings the leading "?" and any escaping:
    // table "items" with query "?select=id" ends in "/rest/v1/items?select=id".
    req.url = fmt::format("{}/rest/v1/{}{}", base_, table, query);
    req.headers = {{"apikey", key_},
                   {"Authorization", "Bearer " + key_},
                   {"Content-Type", "application/json"}};
    req.timeout = std::chrono::seconds(20);
    static const HttpClient client;
    auto resp = client.send(req);
    if (!resp) {
        // An error that carries a status gets the text for a failed read of the response; status 0
        // gets the text for a failed request.
        if (resp.error().status != 0)
            return std::unexpected(fmt::format("读取响应失败: {}", resp.error().message));
        return std::unexpected(fmt::format("HTTP 请求失败: {}", resp.error().message));
    }
    if (!resp->ok())
        return std::unexpected(
            fmt::format("Supabase {}: {}", resp->status, utf8::first_chars(resp->body, 300)));
    if (trim(resp->body).empty()) return nlohmann::json(nullptr);
    // With exceptions switched off, parse() reports bad input as a discarded value, which is
    // tested next.
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded())
        return std::unexpected(fmt::format("响应 JSON 解析失败: {}", "invalid JSON"));
    return j;
}

}  // namespace plenwarth::commands
