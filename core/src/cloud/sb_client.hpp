#pragma once
// The station's client of the cloud data service: table REST in the PostgREST
// form under "/rest/v1/" and object storage under "/storage/v1/object/".
//
// A client carries one set of cloud coordinates (base address, client key,
// organisation) and turns table reads and writes into HTTP requests with the
// service's fixed headers ("apikey", "Authorization: Bearer <key>",
// "Content-Type: application/json"), giving the reply's JSON or an error text:
//   "HTTP 请求失败: {}", "读取响应失败: {}", "Supabase {status} {reason}: {first 300
//   characters}", "响应 JSON 解析失败: {}"; uploads "上传失败：{}" and
//   "上传失败（{status} {reason}）：{first 200 characters}".
// No call retries or waits; the caller decides.
//
// Safety: `make` refuses a base address that fails validate_supabase_url
// (https to any host, http only to localhost/127.0.0.1, no user-info) and a
// key that is not a valid header value, so the key never goes anywhere else.
// No error text, log line or event carries the key. Values put into a query
// and segments of a storage path are percent-encoded by RestQuery and
// storage_upload; a query text handed to `rest` is otherwise used as it is.
//
// Answers: a reply body over the client's cap (kHttpMaxBody, 2 MiB, unless
// the client was made with_max_body) ends the transfer and fails the call
// ("读取响应失败: response body exceeds N bytes"); nesting deeper than
// rec::kMaxJsonDepth fails it as a JSON error.
//
// Blocking: each call waits for its HTTP exchange (20 s at most). From a
// coroutine, call through run_blocking (base/async_wait.hpp).
// Thread-safe and stateless: one client and its copies may be used by any
// number of threads at once; copies share one connection pool, so make a
// client once for a channel or a round and copy it into the round's work.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"

namespace plenwarth::cloud {

// Builds a PostgREST query text, every value percent-encoded (url_encode of
// the bindings module: every byte but ASCII letters, digits and "-._~"):
//   RestQuery().eq("hub_id", id).in("status", {"pending", "queued"})
//       .order("created_at").limit(10).select("id,status").str()
//   == "?hub_id=eq.<id>&status=in.(pending,queued)&order=created_at.asc&limit=10&select=id,status"
// Column names and select lists are the caller's constants and are encoded
// too (commas, dots and "*" are kept). Values inside in.() and or=() that hold
// a comma, a parenthesis, a quote, a backslash or white space are quoted with
// double quotes (backslash-escaped) so PostgREST reads them as one value.
class RestQuery {
public:
    RestQuery& eq(std::string_view column, std::string_view value);
    RestQuery& neq(std::string_view column, std::string_view value);
    RestQuery& lt(std::string_view column, std::string_view value);
    RestQuery& lte(std::string_view column, std::string_view value);
    RestQuery& gt(std::string_view column, std::string_view value);
    RestQuery& gte(std::string_view column, std::string_view value);
    RestQuery& in(std::string_view column, const std::vector<std::string>& values);
    RestQuery& is_null(std::string_view column);
    RestQuery& not_null(std::string_view column);
    // or=(a.eq.x,b.is.null): each condition made with RestQuery::cond.
    RestQuery& any_of(const std::vector<std::string>& conditions);
    RestQuery& order(std::string_view column, bool ascending = true);
    RestQuery& limit(std::uint64_t n);
    RestQuery& select(std::string_view columns);
    // "on_conflict=<columns>" of an upsert (comma-separated, encoded as select).
    RestQuery& on_conflict(std::string_view columns);
    // A condition for any_of: column "." op "." value (value quoted as above).
    static std::string cond(std::string_view column, std::string_view op, std::string_view value);
    // "" when nothing was added, else "?" and the parameters joined by "&".
    std::string str() const;

private:
    RestQuery& add(std::string_view key, std::string_view raw_value);
    // "<column>=<op>.<value>", both sides encoded.
    RestQuery& compare(std::string_view column, std::string_view op, std::string_view value);
    std::string text_;
};

// Reply cap of the reads and writes whose rows carry a whole document (a
// print job's PDF, base64, up to 20 MiB decoded).
inline constexpr std::size_t kDocumentRowsMaxBody = 32u << 20;

// Segments percent-encoded one by one and joined by "/" ("a b", "x/y" ->
// "a%20b/x%2Fy"); an empty segment is kept empty.
std::string storage_path(std::initializer_list<std::string_view> segments);
std::string storage_path(const std::vector<std::string>& segments);

// The failure texts of a table call, each with one "{}" for the cause: no
// answer, the body failed after the head, a 2xx body that is not JSON. A
// status outside 2xx is always "Supabase {status} {reason}: {first 300
// characters of the body}".
struct RestFailureTexts {
    std::string_view request;
    std::string_view read;
    std::string_view parse;
};

// One table call of a data-service client: sends `req` with `timeout` and
// reads the reply as JSON (2xx with an empty or blank body: null), failing
// with `texts`. With `refused` set nothing is sent: the call fails with
// `texts.request` filled with it.
std::expected<nlohmann::json, std::string> rest_exchange(
    const HttpClient& http, HttpRequest req, std::chrono::milliseconds timeout,
    const RestFailureTexts& texts, const std::optional<std::string>& refused = std::nullopt);

// Bytes of reply a call judged by its status keeps (for the error excerpt).
inline constexpr std::size_t kRestStatusKeptBytes = 64u << 10;

// The same call judged by its status alone, for writes whose reply only
// decides success (a batch upsert echoing thousands of rows): a 2xx reply
// succeeds whatever its body, which is read to its end but never kept past
// kRestStatusKeptBytes. The failure texts are rest_exchange's, bar `parse`.
std::expected<void, std::string> rest_status_exchange(
    const HttpClient& http, HttpRequest req, std::chrono::milliseconds timeout,
    const RestFailureTexts& texts, const std::optional<std::string>& refused = std::nullopt);

class SbClient {
public:
    // The client, or why not: "Supabase 地址无效" when the base fails the data
    // service's address check, "Supabase 密钥非法" when the key holds a
    // character a header value may not. The base is kept without trailing "/".
    static std::expected<SbClient, std::string> make(std::string_view base_url,
                                                     std::string anon_key, std::string org_id);
    // Shares the connection pool, copies the texts.
    SbClient clone() const { return *this; }
    // A copy (same pool) whose replies may hold up to `bytes`: for the few
    // reads whose rows carry documents (print jobs).
    SbClient with_max_body(std::size_t bytes) const;
    std::size_t max_body() const { return max_body_; }

    const std::string& base_url() const { return base_url_; }
    const std::string& org_id() const { return org_id_; }
    // The client key, for the realtime address of the same service. Never
    // log it.
    const std::string& anon_key() const { return anon_key_; }
    // The fixed headers of every request, in order: apikey, Authorization,
    // Content-Type. They carry the key: never log them.
    HttpHeaders headers() const;

    // `method` "/rest/v1/" `table` (leading "/" removed) `query` (verbatim).
    // With a body, or on DELETE, adds Prefer: return=representation. 2xx with
    // an empty or blank body gives the JSON null.
    std::expected<nlohmann::json, std::string> rest(
        std::string_view method, std::string_view table, std::string_view query,
        const std::optional<nlohmann::json>& body = std::nullopt) const;
    std::expected<nlohmann::json, std::string> get(std::string_view table,
                                                   std::string_view query) const;
    std::expected<nlohmann::json, std::string> post(std::string_view table,
                                                    const nlohmann::json& body) const;
    std::expected<nlohmann::json, std::string> patch(std::string_view table, std::string_view query,
                                                     const nlohmann::json& body) const;
    // Insert-or-merge on the comma-separated conflict columns.
    std::expected<nlohmann::json, std::string> upsert(std::string_view table,
                                                      std::string_view on_conflict,
                                                      const nlohmann::json& body) const;
    // Stores `bytes` at `path` in the bucket "dezi-zidado", replacing an
    // object there. `path` is raw: each "/"-separated segment is
    // percent-encoded here; a path with an empty, "." or ".." segment is
    // refused ("上传失败：对象路径非法"). A content type that is not a valid
    // header value is sent as "application/json".
    std::expected<void, std::string> storage_upload(std::string_view path, std::string_view bytes,
                                                    std::string_view content_type) const;

private:
    SbClient(HttpClient http, std::string base, std::string key, std::string org);
    HttpClient http_;
    std::string base_url_;
    std::string anon_key_;
    std::string org_id_;
    std::size_t max_body_ = kHttpMaxBody;
};

// Keeps the clients of a loop from one round to the next, so a round that
// talks to the data service every few seconds reuses its connections instead
// of opening new ones each time. A client is made (SbClient::make) the first
// time a set of coordinates is asked for; at most 64 are kept.
// Not thread-safe: one per loop.
class SbClientCache {
public:
    // A copy of the kept client for these coordinates, or make's error.
    std::expected<SbClient, std::string> get(std::string_view base_url, const std::string& anon_key,
                                             const std::string& org_id);
    std::size_t size() const { return clients_.size(); }

private:
    static constexpr std::size_t kMaxKept = 64;
    std::vector<std::pair<std::string, SbClient>> clients_;  // keyed by the coordinates
};

}  // namespace plenwarth::cloud
