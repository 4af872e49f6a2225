#pragma once
// An in-process fake of the maker's back end for tests, on 127.0.0.1 with an
// ephemeral port, over plain HTTP or HTTPS.
//
// One router, one request log, one fault table:
// - routes are "METHOD /path/{param}" patterns with handlers; anything not
//   routed is looked up in the object store (GET of a stored path), else 404;
// - every request is logged (method, target, path, query, headers with
//   lower-case names, body) before it is answered, faults included;
// - a fault scripted for a route key ("POST /api/plenwarths/{id}/{action}")
//   replaces or delays the answer for the next N requests of that route.
// Built in: the machine-API binding routes with a model of rows and claim
// deliveries (bindings(), fake_bindings.hpp), an object store (the brand icon
// pack lives there), and the
// table REST reads of the cloud data service ("GET /rest/v1/{table}" with
// "col=eq.value" filters and "select=a,b"), which answer only requests that
// carry the data-service key in "apikey" and as "Authorization: Bearer …".
//
// HTTPS: a throw-away CA and a server certificate for 127.0.0.1 (IP SAN) and
// the name "data.test" (a data service outside the maker's domains, reached
// through set_http_resolve_overrides_for_testing) are made once per
// test process with the openssl command; point SSL_CERT_FILE at `ca_file()`
// for the code under test.
//
// Every answer carries a "Date" header (unless its handler set one) from the
// server's clock, which a test may replace.
//
// The data service (all on the same port, as the real one):
// - table REST "/rest/v1/{table}": GET, POST (insert; upsert with
//   "on_conflict" and "Prefer: resolution=merge-duplicates"), PATCH, DELETE;
//   filters eq, neq, lt, lte, gt, gte, in.(), is.null / is.not_null, or=(),
//   order (col.asc/col.desc, several by commas), limit, select; answers the
//   affected rows with "Prefer: return=representation", else 201/204 empty.
//   Writes run under one lock, so a conditional PATCH (a filter on the old
//   status) claims a row once however many clients race for it. A table
//   exists once put or given a schema; any other name answers 404, and a
//   query naming a column outside a table's schema answers 400. Inserted
//   rows are pushed as INSERT change notices to realtime channels whose join
//   asked for that table and whose filter (col=eq.value) matches;
// - storage "POST /storage/v1/object/{bucket}/{path...}" (x-upsert honoured:
//   409 when the object exists and it is not "true");
// - realtime "GET /realtime/v1/websocket?apikey=KEY&vsn=1.0.0" upgraded to a
//   WebSocket: 401 without the key; Phoenix join (phx_reply ok; an error
//   reply when a subscription lacks a "col=eq.value" filter), heartbeat
//   replies, phx_leave.
// The machine API's routes refuse a request without a bearer credential
// (401) and, for those of one binding, without its hub headers (400).
// Faults of the realtime side are set with set_realtime_fault; traffic is
// counted (traffic()).
//
// Thread safety: every public member may be called from any thread while the
// server runs on its own thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cloud_section.hpp"

namespace plenwarth {
class Clock;
}

namespace plenwarth::test {

class FakeBindings;
class FakeMachineApi;

struct FakeRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::string path;                                          // percent-decoded path
    std::map<std::string, std::string> query;                  // percent-decoded parameters
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, arrival order
    std::string body;
    std::string route;  // the route key that matched ("" for the object store or no match)
    // Every query parameter in order, repeated names kept ("started_at=gte.…&
    // started_at=lt.…"); `query` holds the last value of each name.
    std::vector<std::pair<std::string, std::string>> params;

    // First header with that (lower-case) name; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The values of a query parameter, in order (several when repeated).
    std::vector<std::string> query_values(std::string_view name) const;
    // Header names in arrival order.
    std::vector<std::string> header_names() const;
    // The body as JSON (discarded value when it is not JSON).
    nlohmann::json json() const;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static FakeResponse json(int status, const nlohmann::json& body);
};

struct Fault {
    std::optional<int> status;  // answer with this status (and `body`) instead of the handler's
    std::optional<std::string> body;     // replaces the body (for example a non-JSON text)
    std::chrono::milliseconds delay{0};  // before the answer's head
    bool drop = false;                   // close the connection without any answer
    bool truncate_body = false;          // send the head and half the body, then close
    bool chunked = false;                // send the body chunked, with no declared length
    // Answer 200 with a chunked body of this many bytes of '[' instead, made
    // piece by piece as it is sent (never held whole); the write stops when
    // the client goes away. Its bytes count in traffic().bytes_out.
    std::size_t stream_bytes = 0;
    int times = -1;  // how many requests it applies to; -1: until cleared
    // Runs on the server once the route has been handled, before its answer
    // goes out (after `delay`): a test changes the station's world while the
    // station waits for this answer.
    std::function<void()> before_answer;
    // Then, when set, holds the answer until `hold` is ready (at most
    // `hold_limit`) while the server goes on serving other connections.
    std::shared_future<void> hold;
    std::chrono::milliseconds hold_limit{0};
};

using RouteParams = std::map<std::string, std::string>;

// What the station under test must present, one value for every domain of the
// fake: FakeCloud::set_credentials (the data service's tables, storage and
// realtime, and the machine API), and the domains that check their own
// (FakeFrames, FakeDiag, FakeUpgrade).
struct FakeCredentials {
    // The data-service key ("apikey" and "Authorization: Bearer …" of table
    // REST and storage, "apikey" of the realtime upgrade); also the machine
    // API's bearer.
    std::string key;
    // The station's row: "x-hub-id" of the machine API (empty: its routes
    // refuse every request).
    std::string hub_row_id;
    // The device proof the log-pull and upgrade routes want in their hub
    // headers.
    std::string device_proof;
};

// The [cloud] section a test hands the station for this fake; see
// FakeCloud::section.
struct FakeSectionOptions {
    std::string key = "anon-key";           // supabase_anon_key
    std::string organization_id = "org-1";  // organization_id
    std::optional<std::string> hub_row_id;  // hub_row_id
    bool enabled = false;                   // enabled
    bool api_base = false;                  // api_base = base_url() (else absent)
};

class FakeCloud {
public:
    struct Options {
        bool tls = true;
    };
    FakeCloud();
    explicit FakeCloud(Options opts);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    unsigned short port() const;
    // "https://127.0.0.1:PORT" (or http), without a trailing slash.
    std::string base_url() const;
    // PEM of the test CA (same for every server of the process).
    static std::filesystem::path ca_file();
    // A [cloud] section pointed at this fake: supabase_url is base_url(), the
    // other fields as `opts` gives them, the rest at their defaults.
    CloudSection section(FakeSectionOptions opts = {}) const;

    // What the data service (tables, storage, realtime) and the machine API
    // accept from now on: `c.key` (and `c.hub_row_id` for the machine API;
    // `c.device_proof` is not theirs). Until then, or while a text is empty,
    // every request of theirs is refused.
    void set_credentials(const FakeCredentials& c);

    using Handler = std::function<FakeResponse(const FakeRequest&, const RouteParams&)>;
    // Adds (or replaces) a route; `pattern` segments "{name}" capture one path
    // segment. A pattern without captures is tried before those with.
    void route(std::string method, std::string pattern, Handler handler);
    // The built-in table REST of the data service, for a route that wraps it.
    FakeResponse table_rest(const FakeRequest& req, const std::string& table);
    // How the machine API refuses a request that lacks its credentials: 401
    // without "Authorization: Bearer <credential>", 400 without each of
    // `hub_headers` (non-empty). Nothing when the request has them all.
    static std::optional<FakeResponse> machine_refusal(
        const FakeRequest& req, std::initializer_list<std::string_view> hub_headers = {});

    // Faults by route key ("GET /api/plenwarths/roster"; objects: "GET <path>").
    void set_fault(const std::string& route_key, Fault fault);
    void clear_faults();

    // The clock of the answers' "Date" headers; null: the system clock.
    void set_date_clock(std::function<std::chrono::system_clock::time_point()> now);

    std::vector<FakeRequest> requests() const;
    void clear_requests();

    // Object store: GET `path` answers these bytes.
    void put_object(std::string path, std::string bytes, std::string content_type);
    void remove_object(const std::string& path);

    // ---- machine API of the bindings ------------------------------------------
    // Its routes with a model of rows and claim deliveries
    // (fakecloud/fake_bindings.hpp).
    FakeBindings& bindings();

    // ---- data-service tables ----------------------------------------------
    // (They answer 401 unless both headers carry set_credentials' key.)
    // Replaces a table's rows (a JSON array of objects); unknown tables answer 404.
    void put_table(const std::string& table, nlohmann::json rows);
    // A table's rows now (an empty array for an unknown table).
    nlohmann::json table(const std::string& table) const;
    // Gives a table a schema: POST and PATCH bodies naming another column are
    // refused (400, "PGRST204"), rows `check` refuses likewise (400, "23514"),
    // and inserted rows without "id" get a fresh one ("<table>-<n>").
    void set_table_schema(const std::string& table, std::vector<std::string> columns,
                          std::function<bool(const nlohmann::json&)> check = {});
    // Appends one row as if inserted through REST (realtime subscribers see it).
    void insert_row(const std::string& table, nlohmann::json row);
    // Stored objects of the data service's storage ("bucket/path", decoded).
    std::optional<std::string> storage_object(const std::string& bucket_path) const;
    std::optional<std::string> storage_content_type(const std::string& bucket_path) const;

    // ---- realtime ------------------------------------------------------------
    struct RealtimeFault {
        bool refuse_join = false;        // phx_reply with status "error"
        nlohmann::json refuse_response;  // its payload.response (null: {"reason":"denied"})
        bool no_join_reply = false;      // never settle the join
        bool silent = false;             // after the join: no replies, no events
        bool junk_frames = false;        // a non-JSON text, a binary and a non-Phoenix
                                         // object before every frame sent
        bool duplicate_events = false;   // every change notice sent twice
        int drop_after_frames = -1;      // close the TCP connection after N frames
                                         // received from the client (-1: never)
        std::size_t oversize_frame = 0;  // after the join, send one text frame of
                                         // this many bytes (0: none)
        std::chrono::milliseconds reply_delay{0};  // before every reply
        bool refuse_upgrade = false;               // answer the upgrade with 503
        // After the join, this many text frames of about flood_frame_bytes
        // each (a Phoenix frame of event "flood" with padding), sent as fast
        // as the client reads; one copy of the text is held.
        std::size_t flood_frames = 0;
        std::size_t flood_frame_bytes = 0;
        bool stall_after_join = false;  // read nothing more once joined
    };
    void set_realtime_fault(RealtimeFault fault);
    // Closes every open realtime connection (TCP close, no close frame).
    void drop_realtime_connections();
    // Sends a raw text frame to every joined realtime connection.
    void realtime_broadcast(const std::string& text);
    // Messages received on realtime connections (parsed JSON), in order.
    std::vector<nlohmann::json> realtime_received() const;
    // Realtime connections open and joined right now.
    std::size_t realtime_joined() const;

    // ---- traffic ---------------------------------------------------------------
    struct Traffic {
        std::uint64_t requests = 0;         // HTTP requests (upgrades included)
        std::uint64_t rest_requests = 0;    // of which to /rest/v1 and /storage/v1
        std::uint64_t bytes_in = 0;         // request heads and bodies, WS payloads
        std::uint64_t bytes_out = 0;        // answers and WS payloads
        std::uint64_t tls_connections = 0;  // TLS handshakes completed
        std::uint64_t connections = 0;      // TCP connections accepted
        std::uint64_t ws_connections = 0;   // WebSocket upgrades accepted
        std::uint64_t ws_frames_in = 0;     // WebSocket messages from clients
        std::uint64_t ws_frames_out = 0;    // WebSocket messages to clients
        // TLS connections whose first request went to the data service
        // (table REST, storage or realtime).
        std::uint64_t data_service_tls_connections = 0;
    };
    Traffic traffic() const;
    void reset_traffic();

    // ---- time ------------------------------------------------------------------
    // The clock of "Date" headers and of the machine-API model's times (null:
    // the system clock). Replaces set_date_clock's function.
    void set_clock(std::shared_ptr<Clock> clock);
    std::shared_ptr<Clock> clock() const;

    // ---- machine API of the packing-video, vision and live sides -------------
    // Its routes and the presigned storage addresses (fakecloud/fake_machine_api.hpp).
    FakeMachineApi& machine_api();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<FakeBindings> bindings_;
    std::unique_ptr<FakeMachineApi> machine_api_;
};

}  // namespace plenwarth::test
