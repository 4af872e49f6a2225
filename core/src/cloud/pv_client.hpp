#pragma once
// The packing-video side's client of the cloud data service's table REST
// ("/rest/v1/{table}"): the segment catalogue, the recorder and camera status
// rows, fetch sessions, keyframes, check plans and play sessions go through it.
// It knows no table: callers give the table, the query text (built with
// cloud::RestQuery, leading "?" included) and the JSON body, and get the
// reply's JSON or one of these texts (full-width colons):
//   "HTTP 请求失败：{}"     no answer (connection, TLS, time-out before the head,
//                          stop requested), or a client that cannot send (below);
//   "读取响应失败：{}"      the body failed after the head (time-out, cut, over
//                          the 2 MiB cap; upsert_batch has none); reported the
//                          same way for any status;
//   "Supabase {}: {}"      status outside 2xx ("409 Conflict") and the body's first
//                          300 characters;
//   "响应 JSON 解析失败：{}" a 2xx body that is not JSON.
// A 2xx reply with an empty or blank body (204) gives the JSON null.
// No call retries, logs or keeps state; the caller decides.
//
// Headers of every request, in order: "apikey" (the key), "Authorization"
// ("Bearer " + key), "Content-Type: application/json" (GET too), and "Prefer"
// only when a preference is given. They carry the key: never log them.
//
// A client is always made. One whose address fails validate_supabase_url
// (https to any host, http only to a loopback host, no user info) or whose key
// is no header value sends nothing: each of its requests fails with
// "HTTP 请求失败：" and the reason ("Supabase 地址无效", "Supabase 密钥非法").
//
// Blocking: each call waits for its exchange, at most the client's time-out
// (30 s unless made with another) or until `stop` is requested. From a
// coroutine, call through run_blocking (base/async_wait.hpp). Thread-safe:
// any number of calls may run at once on one client; copies share its
// connection pool.
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "cloud/sb_client.hpp"

namespace plenwarth::cloud {

// Per-request time-out of a PvClient (the whole exchange, head and body).
inline constexpr std::chrono::milliseconds kPvRequestTimeout{std::chrono::seconds{30}};

class PvClient {
public:
    // The client for `base_url` (every trailing "/" removed, nothing else
    // trimmed), `anon_key` and `org_id`. Never fails: see "A client is always
    // made" above.
    static PvClient create(std::string_view base_url, std::string anon_key, std::string org_id,
                           std::chrono::milliseconds timeout = kPvRequestTimeout);

    // The same client sending through `http`, whose kept connections it
    // shares (by default each client has a pool of its own).
    PvClient with_http(HttpClient http) const;

    const std::string& base_url() const { return base_url_; }
    // The client key. Never log it.
    const std::string& anon_key() const { return anon_key_; }
    // The organisation the row writers stamp into their rows; the client
    // itself never sends it.
    const std::string& org_id() const { return org_id_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Why every request fails unsent ("Supabase 地址无效", "Supabase 密钥非法"),
    // or nothing for a client that sends.
    const std::optional<std::string>& unusable() const { return unusable_; }

    // apikey, Authorization, Content-Type, in this order.
    HttpHeaders headers() const;

    // `method` "{base}/rest/v1/{table without leading "/"}{query}", the headers,
    // "Prefer: `prefer`" when given, the body's JSON when given.
    std::expected<nlohmann::json, std::string> rest(std::string_view method, std::string_view table,
                                                    std::string_view query,
                                                    const std::optional<nlohmann::json>& body,
                                                    std::optional<std::string_view> prefer,
                                                    std::stop_token stop = {}) const;
    // GET, no body, no preference.
    std::expected<nlohmann::json, std::string> get(std::string_view table, std::string_view query,
                                                   std::stop_token stop = {}) const;
    // PATCH with "Prefer: return=representation": normally the changed rows.
    std::expected<nlohmann::json, std::string> patch(std::string_view table, std::string_view query,
                                                     const nlohmann::json& body,
                                                     std::stop_token stop = {}) const;
    // POST with an empty query and "Prefer: return=representation".
    std::expected<nlohmann::json, std::string> insert(std::string_view table,
                                                      const nlohmann::json& body,
                                                      std::stop_token stop = {}) const;
    // POST "?on_conflict={columns}" (comma-separated, e.g. "hub_id,camera_id")
    // with "Prefer: resolution=merge-duplicates,return=representation".
    std::expected<nlohmann::json, std::string> upsert(std::string_view table,
                                                      std::string_view conflict_columns,
                                                      const nlohmann::json& body,
                                                      std::stop_token stop = {}) const;
    // The same upsert of a batch of rows, judged by its status alone: the
    // service echoes every row, which for a large batch passes any reply cap
    // worth keeping in memory, and only success matters. The reply is read
    // to its end, at most its first 64 KiB kept (a refusal's excerpt); a 2xx
    // succeeds whatever it holds.
    std::expected<void, std::string> upsert_batch(std::string_view table,
                                                  std::string_view conflict_columns,
                                                  const nlohmann::json& rows,
                                                  std::stop_token stop = {}) const;

private:
    PvClient() = default;
    HttpRequest request(std::string_view method, std::string_view table, std::string_view query,
                        const std::optional<nlohmann::json>& body,
                        std::optional<std::string_view> prefer, std::stop_token stop) const;
    std::string base_url_;
    std::string anon_key_;
    std::string org_id_;
    HttpClient http_;
    std::chrono::milliseconds timeout_ = kPvRequestTimeout;
    std::optional<std::string> unusable_;
};

}  // namespace plenwarth::cloud
