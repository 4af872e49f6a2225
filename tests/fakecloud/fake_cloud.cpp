#include "fakecloud/fake_cloud.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/process.hpp"
#include "base/time.hpp"

namespace plenwarth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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
    std::function<std::chrono::system_clock::time_point()> date_clock;   // guarded by mu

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
            std::string fault_key = req.route.empty() ? req.method + " " + req.path : req.route;
            if (auto it = faults.find(fault_key); it != faults.end()) {
                fault = it->second;
                if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
            }
            if (!handler && req.method == "GET") {
                if (auto it = objects.find(req.path); it != objects.end())
                    object = FakeResponse{200, it->second.first, it->second.second, {}};
            }
            log.push_back(req);
            date_clock_now = date_clock;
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

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buf;
        for (int n = 0; n < 10'000; ++n) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(16u << 20);
            auto [ec, bytes] = co_await http::async_read(stream, buf, parser, use_tuple);
            if (ec) co_return;
            auto req = parser.release();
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
            std::vector<std::string> segs;
            if (auto u = boost::urls::parse_origin_form(fr.target)) {
                fr.path = u->path();
                for (auto s : u->segments()) segs.push_back(s);
                for (auto p : u->params()) fr.query[p.key] = p.value;
            } else {
                fr.path = fr.target;
            }
            auto [resp, fault] = dispatch(fr, segs);
            if (fault.delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(fault.delay);
                co_await t.async_wait(use_tuple);
            }
            if (fault.drop) co_return;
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
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket sock) {
        if (ssl_ctx) {
            ssl::stream<tcp::socket> s(std::move(sock), *ssl_ctx);
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            co_await serve(s);
        } else {
            co_await serve(sock);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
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
                      {"snapshot_at", self->snapshot_at ? *self->snapshot_at
                                                        : format_rfc3339(system_clock()->now())},
                      {"org_peers", json::array()}};
            for (auto& [k, v] : self->roster_extra.items()) body[k] = v;
            return FakeResponse::json(200, body);
        });
    route("POST", "/api/plenwarths/claim", [self](const FakeRequest&, const RouteParams&) {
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
              std::lock_guard lock(self->mu);
              const std::string& id = p.at("id");
              MachineRow* row = self->find_row(id);
              if (!row) return FakeResponse::json(404, {{"error", "binding not found"}});
              if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                  return FakeResponse::json(403, {{"error", "forbidden"}});
              if (r.header("x-hub-row-id") != id)
                  return FakeResponse::json(400, {{"error", "row id header mismatch"}});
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
              std::lock_guard lock(self->mu);
              const std::string& id = p.at("id");
              MachineRow* row = self->find_row(id);
              if (!row) return FakeResponse::json(404, {{"error", {{"message", "hub not found"}}}});
              if (!row->device_token.empty() && bearer_of(r) != row->device_token)
                  return FakeResponse::json(403, {{"message", "forbidden"}});
              json body = r.json();
              if (!body.is_object() || !body.contains("display_name") ||
                  !(body["display_name"].is_string() || body["display_name"].is_null()))
                  return FakeResponse::json(422,
                                            {{"error", "display_name must be a string or null"}});
              row->display_name = body["display_name"];
              return FakeResponse::json(200, {{"id", id}, {"display_name", row->display_name}});
          });

    // Table REST reads of the data service: eq filters and a column list.
    route("GET", "/rest/v1/{table}", [self](const FakeRequest& r, const RouteParams& p) {
        std::lock_guard lock(self->mu);
        if (self->data_key.empty() || r.header("apikey") != self->data_key ||
            r.header("authorization") != "Bearer " + self->data_key)
            return FakeResponse::json(401, {{"message", "Invalid API key"}});
        auto t = self->tables.find(p.at("table"));
        if (t == self->tables.end())
            return FakeResponse::json(404, {{"message", "relation does not exist"}});
        std::vector<std::string> columns;
        std::vector<std::pair<std::string, std::string>> filters;
        for (const auto& [k, v] : r.query) {
            if (k == "select") {
                columns = split(v, ',');
            } else if (v.starts_with("eq.")) {
                filters.emplace_back(k, v.substr(3));
            } else {
                return FakeResponse::json(400, {{"message", "unsupported filter " + k}});
            }
        }
        json out = json::array();
        for (const auto& row : t->second) {
            bool keep = true;
            for (const auto& [col, want] : filters) {
                auto it = row.find(col);
                if (it == row.end() ||
                    (it->is_string() ? it->get<std::string>() : it->dump()) != want)
                    keep = false;
            }
            if (!keep) continue;
            if (columns.empty()) {
                out.push_back(row);
                continue;
            }
            json picked = json::object();
            for (const auto& c : columns)
                if (auto it = row.find(c); it != row.end()) picked[c] = *it;
            out.push_back(std::move(picked));
        }
        return FakeResponse::json(200, out);
    });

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
    if (it != impl_->routes.end())
        *it = std::move(r);
    else
        impl_->routes.push_back(std::move(r));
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

}  // namespace plenwarth::test
