#include "fakecloud/fake_cloud.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_schema.hpp"
#include "fakecloud/fake_tables.hpp"

namespace plenwarth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// ---- requests and responses ------------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> FakeRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeResponse FakeResponse::json(int status, const nlohmann::json& body) {
    return FakeResponse{status, body.dump(), "application/json", {}};
}

// ---- throw-away certificates ----------------------------------------------------

namespace {
struct TestPki {
    std::filesystem::path dir, ca, cert, key;
};

void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    ProcessOptions opts;
    opts.argv = {"openssl"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.merge_stderr = true;
    opts.timeout = std::chrono::seconds{30};
    auto r = run_process(opts);
    if (!r || !r->success())
        throw std::runtime_error("openssl failed: " + (r ? r->out : r.error()));
}

const TestPki& test_pki() {
    static const TestPki pki = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "plenwarth-pki-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        TestPki p;
        p.dir = tmpl;
        auto ec = std::vector<std::string>{"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(),
                  {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                   "/CN=Plenwarth Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run_openssl(ca, p.dir);
        std::vector<std::string> csr = {"req"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(),
                   {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
        run_openssl(csr, p.dir);
        {
            std::FILE* f = std::fopen((p.dir / "server.ext").c_str(), "w");
            if (!f) throw std::runtime_error("cannot write server.ext");
            std::fputs(
                "subjectAltName=IP:127.0.0.1,DNS:data.test\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
                f);
            std::fclose(f);
        }
        run_openssl(
            {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
            p.dir);
        p.ca = p.dir / "ca.pem";
        p.cert = p.dir / "server.pem";
        p.key = p.dir / "server.key";
        return p;
    }();
    // The throw-away keys go with the process.
    static const struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{pki.dir};
    return pki;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.emplace_back(
            s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}
}  // namespace

// ---- the server ---------------------------------------------------------------------

struct FakeCloud::Impl {
    Options opts;
    std::optional<ssl::context> ssl_ctx;  // outlives the io_context and every session
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    unsigned short port = 0;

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
    std::vector<std::pair<std::string, MachineRow>> rows;                // guarded by mu
    std::vector<json> deliveries;                                        // guarded by mu
    std::vector<json> enrollments;                                       // guarded by mu
    std::optional<std::string> snapshot_at;                              // guarded by mu
    json roster_extra = json::object();                                  // guarded by mu
    std::string data_key;                                                // guarded by mu
    std::map<std::string, json> tables;                                  // guarded by mu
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
    std::vector<json> rt_received;                // guarded by mu
    std::list<std::shared_ptr<RtConn>> rt_conns;  // guarded by mu

    // Runs `f` with the connection on the io thread when it is still open.
    void to_conn(const std::shared_ptr<RtConn>& c, Out o) {
        asio::post(io, [c, o = std::move(o)]() mutable {
            if (c->push) c->push(std::move(o));
        });
    }

    // Change notices of a row inserted into `table` to every joined
    // connection whose subscription matches. Called with mu held.
    void publish_insert_locked(const std::string& table, const json& row) {
        if (rt_fault.silent) return;
        for (const auto& c : rt_conns) {
            if (!c->joined) continue;
            bool hit = std::any_of(c->subs.begin(), c->subs.end(), [&](const Sub& s) {
                if (s.table != table) return false;
                if (s.column.empty()) return true;
                auto it = row.find(s.column);
                if (it == row.end()) return false;
                return (it->is_string() ? it->get<std::string>() : it->dump()) == s.value;
            });
            if (!hit) continue;
            json notice{{"event", "postgres_changes"},
                        {"payload",
                         {{"data",
                           {{"columns", json::array()},
                            {"commit_timestamp", format_rfc3339(clock->now())},
                            {"errors", nullptr},
                            {"record", row},
                            {"schema", "public"},
                            {"table", table},
                            {"type", "INSERT"}}},
                          {"ids", json::array({1})}}},
                        {"ref", nullptr},
                        {"topic", c->topic}};
            std::string text = notice.dump();
            to_conn(c, Out{text});
            if (rt_fault.duplicate_events) to_conn(c, Out{text});
        }
    }

    bool data_key_ok_locked(const FakeRequest& r) const {
        return !data_key.empty() && r.header("apikey") == data_key &&
               r.header("authorization") == "Bearer " + data_key;
    }

    // A write refused by the table's schema, if any; an inserted row
    // (`fresh`) gets its id first.
    std::optional<FakeResponse> schema_write_locked(const std::string& table, const json& row,
                                                    json* fresh) {
        auto s = schemas.find(table);
        if (s == schemas.end()) return std::nullopt;
        if (auto refused = tables::schema_refusal(s->second, table, row))
            return FakeResponse::json(refused->status, refused->body);
        if (fresh) tables::assign_fresh_id(s->second, table, *fresh);
        return std::nullopt;
    }

    // The table REST of the data service, under the lock (so a conditional
    // PATCH claims a row once).
    FakeResponse rest(const FakeRequest& r, const std::string& table) {
        std::lock_guard lock(mu);
        if (!data_key_ok_locked(r))
            return FakeResponse::json(401, {{"message", "Invalid API key"}});
        auto qpos = r.target.find('?');
        std::string why;
        auto q =
            tables::parse_query(qpos == std::string::npos ? std::string_view()
                                                          : std::string_view(r.target).substr(qpos),
                                &why);
        if (!q) return FakeResponse::json(400, {{"code", "PGRST100"}, {"message", why}});
        const auto schema = schemas.find(table);
        if (schema != schemas.end())
            if (auto refused = tables::query_refusal(schema->second, table, *q))
                return FakeResponse::json(refused->status, refused->body);
        const std::string prefer = r.header("prefer").value_or("");
        const bool represent = prefer.find("return=representation") != std::string::npos;
        auto answer = [&](int status, json rows) {
            if (!represent && r.method != "GET")
                return FakeResponse{status == 200 ? 204 : status, "", "application/json", {}};
            return FakeResponse::json(status, rows);
        };
        auto t = tables.find(table);
        if (r.method == "GET") {
            if (t == tables.end())
                return FakeResponse::json(
                    404, {{"code", "42P01"}, {"message", "relation does not exist"}});
            return FakeResponse::json(200, tables::read(t->second, *q));
        }
        if (r.method == "POST") {
            json body = r.json();
            if (body.is_object()) body = json::array({body});
            if (!body.is_array())
                return FakeResponse::json(
                    400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
            // Only a table the service has takes rows: a misspelt name is 404.
            if (t == tables.end() && schema == schemas.end())
                return FakeResponse::json(
                    404, {{"code", "42P01"}, {"message", "relation does not exist"}});
            if (t == tables.end()) t = tables.emplace(table, json::array()).first;
            const bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
            const bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
            std::vector<std::string> keys = q->on_conflict;
            if (keys.empty()) keys = {"id"};
            json stored = json::array();
            for (auto& row : body) {
                if (!row.is_object())
                    return FakeResponse::json(
                        400, {{"code", "PGRST102"}, {"message", "row is not an object"}});
                json* existing = nullptr;
                for (auto& old : t->second) {
                    bool same = std::all_of(keys.begin(), keys.end(), [&](const auto& k) {
                        return row.contains(k) && old.contains(k) && row[k] == old[k];
                    });
                    if (same) {
                        existing = &old;
                        break;
                    }
                }
                if (existing && (merge || ignore)) {
                    if (merge) existing->update(row);
                    stored.push_back(*existing);
                    continue;
                }
                if (existing)
                    return FakeResponse::json(
                        409, {{"code", "23505"},
                              {"message", "duplicate key value violates unique constraint"}});
                if (auto refused = schema_write_locked(table, row, &row)) return *refused;
                t->second.push_back(row);
                stored.push_back(row);
                publish_insert_locked(table, row);
            }
            json out = json::array();
            for (const auto& row : stored) out.push_back(tables::pick(row, *q));
            return answer(201, out);
        }
        if (t == tables.end())
            return FakeResponse::json(404,
                                      {{"code", "42P01"}, {"message", "relation does not exist"}});
        if (r.method == "PATCH") {
            json body = r.body.empty() ? json::object() : r.json();
            if (!body.is_object())
                return FakeResponse::json(
                    400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
            json out = json::array();
            for (const auto& row : t->second) {
                if (!tables::matches(row, *q)) continue;
                json updated = row;
                updated.update(body);
                if (auto refused = schema_write_locked(table, updated, nullptr)) return *refused;
            }
            for (auto& row : t->second) {
                if (!tables::matches(row, *q)) continue;
                row.update(body);
                out.push_back(tables::pick(row, *q));
            }
            return answer(200, out);
        }
        if (r.method == "DELETE") {
            json out = json::array(), kept = json::array();
            for (auto& row : t->second) {
                if (tables::matches(row, *q))
                    out.push_back(tables::pick(row, *q));
                else
                    kept.push_back(row);
            }
            t->second = std::move(kept);
            return answer(200, out);
        }
        return FakeResponse::json(405, {{"message", "method not allowed"}});
    }

    // Object storage of the data service.
    FakeResponse storage_call(const FakeRequest& r) {
        constexpr std::string_view kPrefix = "/storage/v1/object/";
        std::string key = r.path.substr(kPrefix.size());
        std::lock_guard lock(mu);
        if (r.method == "GET") {
            auto it = storage.find(key);
            if (it == storage.end())
                return FakeResponse::json(404, {{"message", "Object not found"}});
            return FakeResponse{200, it->second.first, it->second.second, {}};
        }
        if (!data_key_ok_locked(r))
            return FakeResponse::json(401, {{"message", "Invalid API key"}});
        if (r.method != "POST" && r.method != "PUT")
            return FakeResponse::json(405, {{"message", "method not allowed"}});
        if (key.find('/') == std::string::npos || key.ends_with("/"))
            return FakeResponse::json(400, {{"message", "bad object path"}});
        if (storage.contains(key) && r.header("x-upsert") != "true")
            return FakeResponse::json(409, {{"message", "The resource already exists"}});
        storage[key] = {r.body, r.header("content-type").value_or("")};
        return FakeResponse::json(200, {{"Key", key}});
    }

    MachineRow* find_row(const std::string& id) {
        for (auto& [k, r] : rows)
            if (k == id) return &r;
        return nullptr;
    }

    // Logs the request, picks its route and fault; runs the handler unlocked.
    std::pair<FakeResponse, Fault> dispatch(FakeRequest& req,
                                            const std::vector<std::string>& segs) {
        Handler handler;
        RouteParams params;
        Fault fault;
        std::optional<FakeResponse> object;
        std::function<std::chrono::system_clock::time_point()> date_clock_now;
        {
            std::lock_guard lock(mu);
            for (const auto& r : routes) {
                if (r.method != req.method || r.segs.size() != segs.size()) continue;
                RouteParams p;
                bool ok = true;
                for (std::size_t i = 0; i < segs.size() && ok; ++i) {
                    const auto& pat = r.segs[i];
                    if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}')
                        p[pat.substr(1, pat.size() - 2)] = segs[i];
                    else
                        ok = pat == segs[i];
                }
                if (!ok) continue;
                handler = r.handler;
                params = std::move(p);
                req.route = r.key;
                break;
            }
            const bool storage_path = !handler && req.path.starts_with("/storage/v1/object/");
            if (storage_path) req.route = req.method + " /storage/v1/object/{path}";
            // A fault for this very path wins over one for its route.
            auto it = faults.find(req.method + " " + req.path);
            if (it == faults.end() && !req.route.empty()) it = faults.find(req.route);
            if (storage_path)
                handler = [this](const FakeRequest& r, const RouteParams&) {
                    return storage_call(r);
                };
            if (it != faults.end()) {
                fault = it->second;
                if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
            }
            if (!handler && req.method == "GET") {
                if (auto o = objects.find(req.path); o != objects.end())
                    object = FakeResponse{200, o->second.first, o->second.second, {}};
            }
            log.push_back(req);
            ++traffic.requests;
            if (req.path.starts_with("/rest/v1/") || req.path.starts_with("/storage/v1/"))
                ++traffic.rest_requests;
            date_clock_now = date_clock;
            if (!date_clock_now)
                date_clock_now = [c = clock] {
                    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                        c->now());
                };
        }
        FakeResponse resp;
        if (handler)
            resp = handler(req, params);
        else if (object)
            resp = *object;
        else
            resp = FakeResponse::json(404, {{"error", "no such route"}});
        if (fault.status) resp.status = *fault.status;
        if (fault.body) resp.body = *fault.body;
        // Every answer carries the server's time, as a real service's does.
        const bool dated = std::any_of(resp.headers.begin(), resp.headers.end(), [](const auto& h) {
            return h.first.size() == 4 &&
                   std::equal(h.first.begin(), h.first.end(), "date",
                              [](char a, char b) { return std::tolower(a) == b; });
        });
        if (!dated)
            resp.headers.emplace_back(
                "Date",
                http_date(date_clock_now ? date_clock_now() : std::chrono::system_clock::now()));
        return {std::move(resp), fault};
    }

    // Counts a TLS connection by the service its first request went to.
    void count_connection_service(std::string_view target) {
        const bool data_service = target.starts_with("/rest/v1/") ||
                                  target.starts_with("/storage/v1/") ||
                                  target.starts_with("/realtime/v1/");
        if (!ssl_ctx || !data_service) return;
        std::lock_guard lock(mu);
        ++traffic.data_service_tls_connections;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buf;
        for (int n = 0; n < 10'000; ++n) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(16u << 20);
            auto [ec, bytes] = co_await http::async_read(stream, buf, parser, use_tuple);
            if (ec) co_return;
            auto req = parser.release();
            {
                std::lock_guard lock(mu);
                traffic.bytes_in += bytes;
            }
            if (n == 0)
                count_connection_service(
                    std::string_view(req.target().data(), req.target().size()));
            if (websocket::is_upgrade(req) && req.target().starts_with("/realtime/v1/websocket")) {
                co_await upgrade(stream, std::move(req));
                co_return;
            }
            FakeRequest fr = to_fake(req);
            std::vector<std::string> segs;
            if (auto u = boost::urls::parse_origin_form(fr.target))
                for (auto s : u->segments()) segs.push_back(s);
            auto [resp, fault] = dispatch(fr, segs);
            if (fault.delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(fault.delay);
                co_await t.async_wait(use_tuple);
            }
            if (fault.before_answer) fault.before_answer();
            if (fault.drop) co_return;
            if (fault.stream_bytes > 0) {
                co_await stream_chunked(stream, fault.stream_bytes);
                co_return;
            }
            if (fault.truncate_body) {
                std::string raw =
                    fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                                resp.status, resp.content_type, resp.body.size() + 100,
                                resp.body.substr(0, resp.body.size() / 2));
                co_await asio::async_write(stream, asio::buffer(raw), use_tuple);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(resp.status),
                                                  req.version()};
            if (!resp.body.empty() || resp.status != 204)
                res.set(http::field::content_type, resp.content_type);
            for (const auto& [k, v] : resp.headers) res.set(k, v);
            res.body() = std::move(resp.body);
            res.keep_alive(req.keep_alive());
            if (fault.chunked)
                res.chunked(true);
            else
                res.prepare_payload();
            auto [wec, wbytes] = co_await http::async_write(stream, res, use_tuple);
            {
                std::lock_guard lock(mu);
                traffic.bytes_out += wbytes;
            }
            if (wec || !req.keep_alive()) co_return;
        }
    }

    // A 200 answer whose chunked body of `bytes` bytes is made as it goes.
    template <class Stream>
    asio::awaitable<void> stream_chunked(Stream& stream, std::size_t bytes) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (hec) co_return;
        const std::string piece(64u << 10, '[');
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            const std::string chunk = fmt::format("{:x}\r\n", n) + piece.substr(0, n) + "\r\n";
            auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk), use_tuple);
            {
                std::lock_guard lock(mu);
                traffic.bytes_out += written;
            }
            if (ec) co_return;
            left -= n;
        }
        co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), use_tuple);
    }

    static FakeRequest to_fake(const http::request<http::string_body>& req) {
        FakeRequest fr;
        fr.method = std::string(req.method_string());
        fr.target = std::string(req.target());
        fr.body = req.body();
        for (const auto& f : req) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            fr.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        if (auto u = boost::urls::parse_origin_form(fr.target)) {
            fr.path = u->path();
            for (auto p : u->params()) fr.query[p.key] = p.value;
        } else {
            fr.path = fr.target;
        }
        return fr;
    }

    template <class Stream>
    asio::awaitable<void> plain_answer(Stream& stream, int status, std::string message) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json");
        json body = json::object();
        body["message"] = std::move(message);
        res.body() = body.dump();
        res.keep_alive(false);
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        std::lock_guard lock(mu);
        traffic.bytes_out += n;
    }

    // The realtime endpoint: checks the key, then speaks Phoenix over the socket.
    template <class Stream>
    asio::awaitable<void> upgrade(Stream& stream, http::request<http::string_body> req) {
        FakeRequest fr = to_fake(req);
        fr.route = "GET /realtime/v1/websocket";
        Fault fault;
        bool key_ok, refuse;
        {
            std::lock_guard lock(mu);
            if (auto it = faults.find(fr.route); it != faults.end()) {
                fault = it->second;
                if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
            }
            log.push_back(fr);
            ++traffic.requests;
            auto k = fr.query.find("apikey");
            key_ok = !data_key.empty() && k != fr.query.end() && k->second == data_key;
            refuse = rt_fault.refuse_upgrade;
        }
        if (fault.delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(fault.delay);
            co_await t.async_wait(use_tuple);
        }
        if (fault.drop) co_return;
        if (fault.status) {
            co_await plain_answer(stream, *fault.status, "fault");
            co_return;
        }
        if (refuse) {
            co_await plain_answer(stream, 503, "realtime unavailable");
            co_return;
        }
        if (!key_ok) {
            co_await plain_answer(stream, 401, "Invalid API key");
            co_return;
        }
        websocket::stream<Stream&> ws(stream);
        ws.read_message_max(64u << 20);
        auto accepted = co_await ws.async_accept(req, use_tuple);
        if (std::get<0>(accepted)) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto conn = std::make_shared<RtConn>();
        auto st = std::make_shared<WsState>(ex);
        st->close_socket = close_of(ws);
        conn->push = [st](Out o) {
            st->queue.push_back(std::move(o));
            st->signal.cancel();
        };
        conn->drop = [st] {
            st->closed = true;
            if (st->close_socket) st->close_socket();
            st->signal.cancel();
        };
        {
            std::lock_guard lock(mu);
            ++traffic.ws_connections;
            rt_conns.push_back(conn);
        }
        co_await (ws_reader(ws, conn) || ws_writer(ws, st));
        conn->push = nullptr;
        conn->drop = nullptr;
        st->close_socket = nullptr;
        std::lock_guard lock(mu);
        rt_conns.remove(conn);
    }

    // What the writer of one connection shares with its pushers (io thread only).
    struct WsState {
        explicit WsState(asio::any_io_executor ex)
            : signal(ex, asio::steady_timer::time_point::max()) {}
        std::deque<Out> queue;
        asio::steady_timer signal;
        bool closed = false;
        std::function<void()> close_socket;
    };

    template <class Ws>
    static std::function<void()> close_of(Ws& ws) {
        Ws* p = &ws;
        return [p] {
            boost::system::error_code ec;
            beast::get_lowest_layer(*p).close(ec);
        };
    }

    template <class Ws>
    asio::awaitable<void> ws_writer(Ws& ws, std::shared_ptr<WsState> st) {
        auto& queue = st->queue;
        auto& signal = st->signal;
        auto& closed = st->closed;
        // Each pass sends what is queued, then waits for more; ends with the connection.
        while (!closed) {
            while (!queue.empty() && !closed) {
                Out o = std::move(queue.front());
                queue.pop_front();
                if (o.delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    t.expires_after(o.delay);
                    co_await t.async_wait(use_tuple);
                }
                bool junk;
                {
                    std::lock_guard lock(mu);
                    junk = rt_fault.junk_frames;
                }
                std::vector<Out> frames;
                if (junk) {
                    frames.push_back(Out{"this is not json"});
                    frames.push_back(Out{std::string("\x00\x01\x02", 3), true});
                    frames.push_back(Out{R"({"unrelated":[1,2,3]})"});
                    frames.push_back(Out{R"([{"event":"phx_reply"}])"});
                }
                const std::size_t repeat = o.repeat;
                frames.push_back(std::move(o));
                for (std::size_t r = 0; r < repeat && !closed; ++r) {
                    for (auto& f : frames) {
                        ws.binary(f.binary);
                        auto [ec, n] = co_await ws.async_write(asio::buffer(f.text), use_tuple);
                        if (ec) co_return;
                        std::lock_guard lock(mu);
                        ++traffic.ws_frames_out;
                        traffic.bytes_out += n;
                    }
                }
            }
            if (closed) break;
            signal.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await signal.async_wait(use_tuple);
            if (ec && ec != asio::error::operation_aborted) co_return;
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

    template <class Ws>
    asio::awaitable<void> ws_reader(Ws& ws, std::shared_ptr<RtConn> conn) {
        beast::flat_buffer buf;
        for (int received = 1; received <= 1'000'000; ++received) {
            auto [ec, n] = co_await ws.async_read(buf, use_tuple);
            if (ec) co_return;
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            json msg = json::parse(text, nullptr, false);
            RealtimeFault fault;
            std::vector<Out> replies;
            {
                std::lock_guard lock(mu);
                ++traffic.ws_frames_in;
                traffic.bytes_in += n;
                fault = rt_fault;
                rt_received.push_back(msg);
                if (!msg.is_object()) continue;
                std::string event = msg.value("event", "");
                std::string topic = msg.value("topic", "");
                json ref = msg.contains("ref") ? msg["ref"] : json(nullptr);
                auto reply = [&](const char* status, json response) {
                    json r{{"event", "phx_reply"},
                           {"payload", {{"response", std::move(response)}, {"status", status}}},
                           {"ref", ref},
                           {"topic", topic}};
                    replies.push_back(Out{r.dump(), false, fault.reply_delay});
                };
                if (event == "phx_join") {
                    if (fault.refuse_join) {
                        reply("error", fault.refuse_response.is_null() ? json{{"reason", "denied"}}
                                                                       : fault.refuse_response);
                    } else if (!fault.no_join_reply) {
                        conn->joined = true;
                        conn->topic = topic;
                        conn->subs.clear();
                        json changes = json::array();
                        const json* pc = nullptr;
                        if (msg.contains("payload") && msg["payload"].is_object() &&
                            msg["payload"].contains("config") &&
                            msg["payload"]["config"].is_object() &&
                            msg["payload"]["config"].contains("postgres_changes"))
                            pc = &msg["payload"]["config"]["postgres_changes"];
                        int id = 0;
                        bool scoped = true;  // every subscription narrowed by col=eq.value
                        if (pc && pc->is_array())
                            for (const auto& c : *pc) {
                                Sub sub;
                                const std::string filter =
                                    c.is_object() && c.contains("filter") && c["filter"].is_string()
                                        ? c["filter"].get<std::string>()
                                        : std::string();
                                const auto eq = filter.find("=eq.");
                                if (eq == std::string::npos || eq == 0 || eq + 4 == filter.size()) {
                                    scoped = false;
                                    break;
                                }
                                sub.table = c.value("table", "");
                                sub.column = filter.substr(0, eq);
                                sub.value = filter.substr(eq + 4);
                                conn->subs.push_back(sub);
                                json echo = c;
                                echo["id"] = ++id;
                                changes.push_back(echo);
                            }
                        if (!scoped) {
                            conn->joined = false;
                            conn->subs.clear();
                            reply("error", {{"reason",
                                             "each subscription needs a col=eq.value "
                                             "filter"}});
                        } else {
                            reply("ok", {{"postgres_changes", changes}});
                            if (fault.oversize_frame > 0)
                                replies.push_back(Out{std::string(fault.oversize_frame, 'x')});
                            if (fault.flood_frames > 0) {
                                json flood{{"event", "flood"},
                                           {"payload",
                                            {{"pad", std::string(fault.flood_frame_bytes, 'f')}}},
                                           {"ref", nullptr},
                                           {"topic", topic}};
                                replies.push_back(Out{flood.dump(), false, {}, fault.flood_frames});
                            }
                        }
                    }
                } else if (event == "heartbeat") {
                    if (!fault.silent) reply("ok", json::object());
                } else if (event == "phx_leave") {
                    conn->joined = false;
                    conn->subs.clear();
                    if (!fault.silent) reply("ok", json::object());
                }
            }
            for (auto& r : replies)
                if (conn->push) conn->push(std::move(r));
            bool stall;
            {
                std::lock_guard lock(mu);
                stall = fault.stall_after_join && conn->joined;
            }
            if (stall) {
                // The client's further frames stay in the buffers until they
                // fill; the connection lasts until it is dropped or cancelled.
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         asio::steady_timer::time_point::max());
                co_await never.async_wait(use_tuple);
                co_return;
            }
            if (fault.drop_after_frames >= 0 && received >= fault.drop_after_frames) {
                if (conn->drop) conn->drop();
                co_return;
            }
        }
    }

    asio::awaitable<void> session(tcp::socket sock) {
        if (ssl_ctx) {
            ssl::stream<tcp::socket> s(std::move(sock), *ssl_ctx);
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(mu);
                ++traffic.tls_connections;
            }
            co_await serve(s);
        } else {
            co_await serve(sock);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(mu);
                ++traffic.connections;
            }
            asio::co_spawn(io, session(std::move(sock)), asio::detached);
        }
    }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = opts;
    if (opts.tls) {
        const auto& pki = test_pki();
        impl_->ssl_ctx.emplace(ssl::context::tls_server);
        impl_->ssl_ctx->use_certificate_chain_file(pki.cert.string());
        impl_->ssl_ctx->use_private_key_file(pki.key.string(), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();

    Impl* self = impl_.get();
    // ---- machine API: binding routes ----
    auto bearer_of = [](const FakeRequest& r) -> std::string {
        auto h = r.header("authorization");
        return h && h->starts_with("Bearer ") ? h->substr(7) : std::string();
    };
    route(
        "GET", "/api/plenwarths/roster",
        [self, bearer_of](const FakeRequest& r, const RouteParams&) {
            if (auto refused = machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                return *refused;
            std::lock_guard lock(self->mu);
            std::string token = bearer_of(r);
            bool any_token = false, token_ok = false;
            for (const auto& [id, row] : self->rows) {
                if (row.device_token.empty()) continue;
                any_token = true;
                token_ok = token_ok || row.device_token == token;
            }
            if (any_token && !token_ok) return FakeResponse::json(401, {{"error", "unauthorized"}});
            std::vector<std::string> wanted;
            if (auto it = r.query.find("row_ids"); it != r.query.end())
                wanted = split(it->second, ',');
            json rows = json::array();
            for (const auto& [id, row] : self->rows) {
                if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end())
                    continue;
                json j{
                    {"id", id}, {"binding_state", row.state}, {"display_name", row.display_name}};
                j["organization_id"] =
                    row.organization_id ? json(*row.organization_id) : json(nullptr);
                rows.push_back(std::move(j));
            }
            json body{{"rows", rows},
                      {"count", rows.size()},
                      {"snapshot_at",
                       self->snapshot_at ? *self->snapshot_at : format_rfc3339(self->clock->now())},
                      {"org_peers", json::array()}};
            for (auto& [k, v] : self->roster_extra.items()) body[k] = v;
            return FakeResponse::json(200, body);
        });
    // Claim and enrol take the client key as bearer when there is one; an
    // empty key sends no authorization header, and the service answers all the same.
    route("POST", "/api/plenwarths/claim", [self](const FakeRequest& r, const RouteParams&) {
        std::lock_guard lock(self->mu);
        json out{{"deliveries", self->deliveries}};
        self->deliveries.clear();
        return FakeResponse::json(200, out);
    });
    route("POST", "/api/plenwarths/enroll", [self](const FakeRequest& r, const RouteParams&) {
        std::lock_guard lock(self->mu);
        self->enrollments.push_back(r.json());
        return FakeResponse::json(200, {{"ok", true}});
    });
    route("POST", "/api/plenwarths/{id}/{action}",
          [self, bearer_of](const FakeRequest& r, const RouteParams& p) {
              if (auto refused = machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                  return *refused;
              std::lock_guard lock(self->mu);
              const std::string& id = p.at("id");
              MachineRow* row = self->find_row(id);
              if (!row) return FakeResponse::json(404, {{"error", "binding not found"}});
              if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                  return FakeResponse::json(403, {{"error", "forbidden"}});
              if (r.header("x-hub-row-id") != id)
                  return FakeResponse::json(400, {{"error", "row id header mismatch"}});
              if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
                  return FakeResponse::json(403, {{"error", "device proof mismatch"}});
              const std::string& action = p.at("action");
              if (action == "activate") {
                  row->state = "active";
                  return FakeResponse{204, "", "application/json", {}};
              }
              if (action == "unbind") {
                  row->state = "revoked";
                  return FakeResponse::json(200, {{"ok", true}});
              }
              if (action == "detach-ack" || action == "revoke-ack") {
                  std::erase_if(self->rows, [&](const auto& kv) { return kv.first == id; });
                  return FakeResponse::json(200, {{"ok", true}});
              }
              return FakeResponse::json(404, {{"error", "unknown action"}});
          });
    route("PATCH", "/api/wms/plenwarths/{id}",
          [self, bearer_of](const FakeRequest& r, const RouteParams& p) {
              if (auto refused = machine_refusal(r, {"x-hub-row-id", "x-hub-device-proof"}))
                  return *refused;
              std::lock_guard lock(self->mu);
              const std::string& id = p.at("id");
              MachineRow* row = self->find_row(id);
              if (!row) return FakeResponse::json(404, {{"error", {{"message", "hub not found"}}}});
              if (r.header("x-hub-row-id") != id)
                  return FakeResponse::json(400, {{"error", "row id header mismatch"}});
              if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                  return FakeResponse::json(403, {{"message", "forbidden"}});
              if (!row->device_proof.empty() && r.header("x-hub-device-proof") != row->device_proof)
                  return FakeResponse::json(403, {{"message", "device proof mismatch"}});
              json body = r.json();
              if (!body.is_object() || !body.contains("display_name") ||
                  !(body["display_name"].is_string() || body["display_name"].is_null()))
                  return FakeResponse::json(422,
                                            {{"error", "display_name must be a string or null"}});
              row->display_name = body["display_name"];
              return FakeResponse::json(200, {{"id", id}, {"display_name", row->display_name}});
          });

    // Table REST of the data service.
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
        route(method, "/rest/v1/{table}", [self](const FakeRequest& r, const RouteParams& p) {
            return self->rest(r, p.at("table"));
        });

    machine_api_ = std::make_unique<FakeMachineApi>(*this);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([self] { self->io.run(); });
}

FakeCloud::~FakeCloud() {
    asio::post(impl_->io, [self = impl_.get()] {
        boost::system::error_code ec;
        self->acceptor.close(ec);
    });
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->opts.tls ? "https" : "http", impl_->port);
}

std::filesystem::path FakeCloud::ca_file() { return test_pki().ca; }

void FakeCloud::route(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    std::string key = method + " " + pattern;
    std::vector<std::string> segs = split(pattern, '/');
    if (!segs.empty() && segs.front().empty()) segs.erase(segs.begin());
    auto it = std::find_if(impl_->routes.begin(), impl_->routes.end(),
                           [&](const auto& r) { return r.key == key; });
    Impl::Route r{std::move(method), std::move(segs), key, std::move(handler)};
    // A pattern without captures is more specific than one with: it goes
    // first, so a test can take over one table of "/rest/v1/{table}".
    const bool literal = pattern.find('{') == std::string::npos;
    if (it != impl_->routes.end())
        *it = std::move(r);
    else if (literal)
        impl_->routes.insert(impl_->routes.begin(), std::move(r));
    else
        impl_->routes.push_back(std::move(r));
}

FakeResponse FakeCloud::table_rest(const FakeRequest& req, const std::string& table) {
    return impl_->rest(req, table);
}

std::optional<FakeResponse> FakeCloud::machine_refusal(
    const FakeRequest& req, std::initializer_list<std::string_view> hub_headers) {
    const auto bearer = req.header("authorization");
    if (!bearer || !bearer->starts_with("Bearer ") || bearer->size() == 7)
        return FakeResponse::json(401, {{"error", "missing bearer credential"}});
    for (auto name : hub_headers) {
        const auto value = req.header(name);
        if (!value || value->empty())
            return FakeResponse::json(400, {{"error", "missing " + std::string(name)}});
    }
    return std::nullopt;
}

void FakeCloud::set_fault(const std::string& route_key, Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults[route_key] = std::move(fault);
}

void FakeCloud::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

void FakeCloud::set_date_clock(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard lock(impl_->mu);
    impl_->date_clock = std::move(now);
}

std::vector<FakeRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void FakeCloud::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

void FakeCloud::put_object(std::string path, std::string bytes, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    impl_->objects[std::move(path)] = {std::move(bytes), std::move(content_type)};
}

void FakeCloud::remove_object(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->objects.erase(path);
}

void FakeCloud::put_row(const std::string& row_id, MachineRow row) {
    std::lock_guard lock(impl_->mu);
    if (MachineRow* r = impl_->find_row(row_id))
        *r = std::move(row);
    else
        impl_->rows.emplace_back(row_id, std::move(row));
}

std::optional<FakeCloud::MachineRow> FakeCloud::row(const std::string& row_id) const {
    std::lock_guard lock(impl_->mu);
    if (MachineRow* r = impl_->find_row(row_id)) return *r;
    return std::nullopt;
}

void FakeCloud::add_delivery(json delivery) {
    std::lock_guard lock(impl_->mu);
    impl_->deliveries.push_back(std::move(delivery));
}

void FakeCloud::set_snapshot_at(std::optional<std::string> text) {
    std::lock_guard lock(impl_->mu);
    impl_->snapshot_at = std::move(text);
}

void FakeCloud::set_roster_extra(json extra) {
    std::lock_guard lock(impl_->mu);
    impl_->roster_extra = std::move(extra);
}

std::vector<json> FakeCloud::enrollments() const {
    std::lock_guard lock(impl_->mu);
    return impl_->enrollments;
}

void FakeCloud::set_data_service_key(std::string key) {
    std::lock_guard lock(impl_->mu);
    impl_->data_key = std::move(key);
}

void FakeCloud::put_table(const std::string& table, nlohmann::json rows) {
    std::lock_guard lock(impl_->mu);
    impl_->tables[table] = std::move(rows);
}

json FakeCloud::table(const std::string& table) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tables.find(table);
    return it == impl_->tables.end() ? json::array() : it->second;
}

void FakeCloud::set_table_schema(const std::string& table, std::vector<std::string> columns,
                                 std::function<bool(const nlohmann::json&)> check) {
    std::lock_guard lock(impl_->mu);
    auto& schema = impl_->schemas[table];
    schema.columns = std::move(columns);
    schema.check = std::move(check);
}

void FakeCloud::insert_row(const std::string& table, json row) {
    std::lock_guard lock(impl_->mu);
    auto& rows = impl_->tables[table];
    if (!rows.is_array()) rows = json::array();
    rows.push_back(row);
    impl_->publish_insert_locked(table, row);
}

std::optional<std::string> FakeCloud::storage_object(const std::string& bucket_path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->storage.find(bucket_path);
    if (it == impl_->storage.end()) return std::nullopt;
    return it->second.first;
}

std::optional<std::string> FakeCloud::storage_content_type(const std::string& bucket_path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->storage.find(bucket_path);
    if (it == impl_->storage.end()) return std::nullopt;
    return it->second.second;
}

void FakeCloud::set_realtime_fault(RealtimeFault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->rt_fault = std::move(fault);
}

void FakeCloud::drop_realtime_connections() {
    std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->rt_conns)
        asio::post(impl_->io, [c] {
            if (c->drop) c->drop();
        });
}

void FakeCloud::realtime_broadcast(const std::string& text) {
    std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->rt_conns)
        if (c->joined) impl_->to_conn(c, Impl::Out{text});
}

std::vector<json> FakeCloud::realtime_received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->rt_received;
}

std::size_t FakeCloud::realtime_joined() const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->rt_conns.begin(), impl_->rt_conns.end(),
                                                  [](const auto& c) { return c->joined; }));
}

FakeCloud::Traffic FakeCloud::traffic() const {
    std::lock_guard lock(impl_->mu);
    return impl_->traffic;
}

void FakeCloud::reset_traffic() {
    std::lock_guard lock(impl_->mu);
    impl_->traffic = Traffic{};
}

void FakeCloud::set_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(impl_->mu);
    impl_->clock = clock ? std::move(clock) : system_clock();
    impl_->date_clock = nullptr;
}

}  // namespace plenwarth::test
