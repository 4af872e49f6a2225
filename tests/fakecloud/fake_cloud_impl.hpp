#pragma once
// The inside of FakeCloud, shared by its units: the state every route family
// reads and writes under one lock, and the server that carries requests to it.
//   fake_cloud.cpp         the router, the public members
//   fake_cloud_server.cpp  HTTP, TLS and WebSocket transport (the only unit
//                          with Asio and Beast)
//   fake_data_service.cpp  table REST and object storage of the data service
//   fake_realtime.cpp      the realtime channel's Phoenix messages
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_pki.hpp"
#include "fakecloud/fake_schema.hpp"
#include "fakecloud/fake_tables.hpp"

namespace plenwarth::test {

namespace fake {
// `s` cut at every `sep` (empty pieces kept).
std::vector<std::string> split(std::string_view s, char sep);
}  // namespace fake

struct FakeCloud::Impl {
    Impl();
    ~Impl();

    Options opts;
    unsigned short port = 0;
    // The transport (fake_cloud_server.cpp). First, so it goes last: the
    // realtime connections below hold its timers.
    struct Server;
    std::unique_ptr<Server> server;

    struct Route {
        std::string method;
        std::vector<std::string> segs;
        std::string key;
        Handler handler;
    };
    mutable std::mutex mu;
    std::vector<Route> routes;                                           // guarded by mu
    std::map<std::string, Fault> faults;                                 // guarded by mu
    std::vector<FakeRequest> log;                                        // guarded by mu
    std::map<std::string, std::pair<std::string, std::string>> objects;  // guarded by mu
    std::string data_key;                                                // guarded by mu
    std::map<std::string, nlohmann::json> tables;                        // guarded by mu
    std::map<std::string, tables::TableSchema> schemas;                  // guarded by mu
    std::function<std::chrono::system_clock::time_point()> date_clock;   // guarded by mu
    std::shared_ptr<Clock> clock = system_clock();                       // guarded by mu
    Traffic traffic;                                                     // guarded by mu
    // Storage objects by "bucket/path": bytes and content type.
    std::map<std::string, std::pair<std::string, std::string>> storage;  // guarded by mu

    // ---- realtime ----
    struct Sub {
        std::string table;
        std::string column;  // empty: every row
        std::string value;
    };
    struct Out {
        std::string text;
        bool binary = false;
        std::chrono::milliseconds delay{0};
        std::size_t repeat = 1;  // the same frame sent this many times
    };
    // One WebSocket connection. push and drop are set and called on the io
    // thread only; the rest is guarded by mu.
    struct RtConn {
        std::function<void(Out)> push;
        std::function<void()> drop;
        bool joined = false;
        std::string topic;
        std::vector<Sub> subs;
    };
    RealtimeFault rt_fault;                       // guarded by mu
    std::vector<nlohmann::json> rt_received;      // guarded by mu
    std::list<std::shared_ptr<RtConn>> rt_conns;  // guarded by mu

    // ---- the router (fake_cloud.cpp) ----
    // Logs the request, picks its route and fault; runs the handler unlocked.
    std::pair<FakeResponse, Fault> dispatch(FakeRequest& req, const std::vector<std::string>& segs);

    // ---- transport (fake_cloud_server.cpp) ----
    // Listens on 127.0.0.1 (TLS when opts.tls) and serves on a thread of its own.
    void start();
    // Stops serving and joins the server's thread.
    void stop();
    // Runs `f` on the server's thread.
    void post(std::function<void()> f);

    // ---- data service (fake_data_service.cpp) ----
    void add_data_service_routes(FakeCloud& cloud);
    bool data_key_ok_locked(const FakeRequest& r) const;
    // A write refused by the table's schema, if any; an inserted row
    // (`fresh`) gets its id first.
    std::optional<FakeResponse> schema_write_locked(const std::string& table,
                                                    const nlohmann::json& row,
                                                    nlohmann::json* fresh);
    // The table REST of the data service, under the lock (so a conditional
    // PATCH claims a row once).
    FakeResponse rest(const FakeRequest& r, const std::string& table);
    // Object storage of the data service.
    FakeResponse storage_call(const FakeRequest& r);

    // ---- realtime (fake_realtime.cpp) ----
    // Runs `o` through the connection on the io thread when it is still open.
    void to_conn(const std::shared_ptr<RtConn>& c, Out o);
    // Change notices of a row inserted into `table` to every joined
    // connection whose subscription matches. Called with mu held.
    void publish_insert_locked(const std::string& table, const nlohmann::json& row);
    // An upgrade request to the realtime endpoint, logged and judged.
    struct UpgradeCheck {
        Fault fault;
        bool key_ok = false;
        bool refuse = false;
    };
    UpgradeCheck realtime_upgrade(const FakeRequest& fr);
    // One text received on `conn` (`bytes` on the wire): the replies to send,
    // and the fault in force. Nothing when the text is no JSON object.
    std::optional<std::vector<Out>> realtime_message(RtConn& conn, const std::string& text,
                                                     std::size_t bytes, RealtimeFault& fault);
};

}  // namespace plenwarth::test
