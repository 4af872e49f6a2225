#pragma once
// The table REST reads of the cloud data service: every request carries the
// anon key in "apikey" and as "Authorization: Bearer …", 20 s per request.
// The service address must pass the data service's address check
// (validate_supabase_url: any host over https, http only to a local server,
// never user information) before the key is sent anywhere.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::commands {

class DataServiceClient {
public:
    // Nothing when the address is not one the station sends the key to.
    static std::optional<DataServiceClient> make(std::string_view url, std::string anon_key,
                                                 std::string organization_id);

    // Sends "{base}/rest/v1/{table}{query}". 2xx: the body as JSON (empty:
    // null); else "Supabase {status}: {first 300 chars}"; "响应 JSON 解析失败: …";
    // "HTTP 请求失败: …"; "读取响应失败: …".
    std::expected<nlohmann::json, std::string> rest(std::string_view method, std::string_view table,
                                                    std::string_view query) const;

private:
    DataServiceClient(std::string base, std::string key, std::string org)
        : base_(std::move(base)), key_(std::move(key)), org_(std::move(org)) {}
    std::string base_;
    std::string key_;
    std::string org_;
};

}  // namespace plenwarth::commands
