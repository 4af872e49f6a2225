/*
 * Turns table calls into HTTP requests against one base address and hands them to the shared REST
 * exchange helpers. The thin verb methods pick a method, query and preference and go through
 * rest(), except the batch upsert, which uses the status-only exchange; both routes build their
 * request in the same place. Whether the client may send is settled once, at creation, and that
 * verdict travels with every exchange. The calls are const and leave the client's fields as they
 * are.
 */
#include "cloud/pv_client.hpp"

#include <fmt/format.h>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "config/api_base.hpp"

namespace plenwarth::cloud {
namespace {

// Shared by both upserts, so a single row and a batch resolve conflicts in the same way.
constexpr std::string_view kUpsertPrefer = "resolution=merge-duplicates,return=representation";

constexpr RestFailureTexts kTexts{"HTTP 请求失败：{}", "读取响应失败：{}",
                                  "响应 JSON 解析失败：{}"};

// Loops, so "a//" becomes "a"; an empty or all-slash input ends as an empty view. The result
// borrows the caller's characters and must not outlive them.
std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// Keeps the join in request() to one slash: "/rows" and "rows" both give "/rest/v1/rows".
std::string_view without_leading_slashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    return s;
}

}  // namespace

PvClient PvClient::create(std::string_view base_url, std::string anon_key, std::string org_id,
                          std::chrono::milliseconds timeout) {
    PvClient c;
    // Trimmed before the check below, so a trailing slash alone does not make the client unusable.
    // The copy is needed because the view points into the caller's text.
    c.base_url_ = std::string(without_trailing_slashes(base_url));
    c.anon_key_ = std::move(anon_key);
    c.org_id_ = std::move(org_id);
    c.timeout_ = timeout;
    // The address is used as it is: it must pass the data service's address
    // rule without any trimming, or the key would go where nobody checked.
    if (validate_supabase_url(c.base_url_) != c.base_url_)
        c.unusable_ = "Supabase 地址无效";
    else if (!header_value_ok(c.anon_key_))
        c.unusable_ = "Supabase 密钥非法";
    return c;
}

// Copies everything else, the unusable reason included, so a new transport cannot make a refused
// client send. The client it is called on keeps its own transport.
PvClient PvClient::with_http(HttpClient http) const {
    PvClient c = *this;
    c.http_ = std::move(http);
    return c;
}

HttpHeaders PvClient::headers() const {
    return {{"apikey", anon_key_},
            {"Authorization", "Bearer " + anon_key_},
            {"Content-Type", "application/json"}};
}

HttpRequest PvClient::request(std::string_view method, std::string_view table,
                              std::string_view query, const std::optional<nlohmann::json>& body,
                              std::optional<std::string_view> prefer, std::stop_token stop) const {
    HttpRequest req;
    req.method = std::string(method);
    // The query is appended exactly as given, without escaping or an added "?"; an empty one
    // leaves the bare table address.
    req.url = fmt::format("{}/rest/v1/{}{}", base_url_, without_leading_slashes(table), query);
    req.headers = headers();
    if (prefer) req.headers.emplace_back("Prefer", std::string(*prefer));
    // Tests whether a body was given, not what it holds: a JSON null that is passed in is still
    // serialised and sent.
    if (body) req.body = json_access::compact_text(*body);
    req.stop = std::move(stop);
    return req;
}

std::expected<nlohmann::json, std::string> PvClient::rest(std::string_view method,
                                                          std::string_view table,
                                                          std::string_view query,
                                                          const std::optional<nlohmann::json>& body,
                                                          std::optional<std::string_view> prefer,
                                                          std::stop_token stop) const {
    // The request is built even for an unusable client; the reason passed along is what stops it
    // from being sent.
    return rest_exchange(http_, request(method, table, query, body, prefer, std::move(stop)),
                         timeout_, kTexts, unusable_);
}

std::expected<nlohmann::json, std::string> PvClient::get(std::string_view table,
                                                         std::string_view query,
                                                         std::stop_token stop) const {
    return rest("GET", table, query, std::nullopt, std::nullopt, std::move(stop));
}

std::expected<nlohmann::json, std::string> PvClient::patch(std::string_view table,
                                                           std::string_view query,
                                                           const nlohmann::json& body,
                                                           std::stop_token stop) const {
    return rest("PATCH", table, query, body, "return=representation", std::move(stop));
}

std::expected<nlohmann::json, std::string> PvClient::insert(std::string_view table,
                                                            const nlohmann::json& body,
                                                            std::stop_token stop) const {
    return rest("POST", table, "", body, "return=representation", std::move(stop));
}

std::expected<void, std::string> PvClient::upsert_batch(std::string_view table,
                                                        std::string_view conflict_columns,
                                                        const nlohmann::json& rows,
                                                        std::stop_token stop) const {
    // The query text is a temporary that request() only views, which works because it is formatted
    // into the URL before this statement ends.
    return rest_status_exchange(
        http_,
        request("POST", table, RestQuery().on_conflict(conflict_columns).str(), rows, kUpsertPrefer,
                std::move(stop)),
        timeout_, kTexts, unusable_);
}

std::expected<nlohmann::json, std::string> PvClient::upsert(std::string_view table,
                                                            std::string_view conflict_columns,
                                                            const nlohmann::json& body,
                                                            std::stop_token stop) const {
    return rest("POST", table, RestQuery().on_conflict(conflict_columns).str(), body, kUpsertPrefer,
                std::move(stop));
}

}  // namespace plenwarth::cloud
