/*
 * Answers each request from a route's handler, a stored object or a 404, then lays a scripted
 * fault over the answer. dispatch picks the handler, uses up the fault and logs the request while
 * holding impl_->mu, and runs the handler after letting it go, since handlers may call FakeCloud
 * methods that take the same mutex. The methods for tests change or copy the state in Impl under
 * that mutex, so what they return is a snapshot. The constructor installs the built-in routes
 * before the server starts, and the destructor stops it before the members are torn down.
 */
#include "fakecloud/fake_cloud.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "fakecloud/fake_bindings.hpp"
#include "fakecloud/fake_cloud_impl.hpp"
#include "fakecloud/fake_machine_api.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

// ---- requests and responses ------------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> FakeRequest::query_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : params)
        if (k == name) out.push_back(v);
    return out;
}

std::vector<std::string> FakeRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

// The last argument turns exceptions off: an empty or malformed body gives a value whose
// is_discarded() is true, and nothing is thrown into the handler.
nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeResponse FakeResponse::json(int status, const nlohmann::json& body) {
    return FakeResponse{status, body.dump(), "application/json", {}};
}

namespace fake {

// Keeps empty pieces: "/a/b" split at '/' gives "", "a" and "b", a trailing separator gives a last
// empty piece, and an empty text gives one empty piece, so the result is never empty.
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
}  // namespace fake

namespace {
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the local tm; gmtime would share one static buffer between threads.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}
}  // namespace

// ---- the router ----------------------------------------------------------------------

std::pair<FakeResponse, Fault> FakeCloud::Impl::dispatch(FakeRequest& req,
                                                         const std::vector<std::string>& segs) {
    Handler handler;
    RouteParams params;
    Fault fault;
    std::optional<FakeResponse> object;
    std::function<std::chrono::system_clock::time_point()> date_clock_now;
    {
        // Everything needed later is copied out under this lock, so a test may replace the route,
        // fault, object or clock while the request is still being answered.
        std::lock_guard lock(mu);
        for (const auto& r : routes) {
            // The segment counts must be equal, so a capture takes exactly one segment and no
            // pattern can cover a path of varying depth.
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
            // The first match wins; the order that makes this right is kept by route().
            if (!ok) continue;
            handler = r.handler;
            params = std::move(p);
            req.route = r.key;
            break;
        }
        // Object paths have any number of segments, so they are matched by prefix here, and only
        // when no route took the request. They share one route key per method, under which a fault
        // can be set for all of them.
        const bool storage_path = !handler && req.path.starts_with("/storage/v1/object/");
        if (storage_path) req.route = req.method + " /storage/v1/object/{path}";
        // A fault for this very path wins over one for its route.
        auto it = faults.find(req.method + " " + req.path);
        if (it == faults.end() && !req.route.empty()) it = faults.find(req.route);
        if (storage_path)
            handler = [this](const FakeRequest& r, const RouteParams&) { return storage_call(r); };
        if (it != faults.end()) {
            // The fault is copied before its count drops, because the erase would destroy it. With
            // times = 2 the first request leaves 1, the second reaches 0 and removes the entry,
            // and the third is answered normally. A negative count is not touched and lasts until
            // cleared.
            fault = it->second;
            if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
        }
        if (!handler && req.method == "GET") {
            if (auto o = objects.find(req.path); o != objects.end())
                object = FakeResponse{200, o->second.first, o->second.second, {}};
        }
        // Logged after the route key is filled in, so the log shows which route matched, and
        // before the handler runs, so a handler reading requests() finds its own request there.
        log.push_back(req);
        ++traffic.requests;
        if (req.path.starts_with("/rest/v1/") || req.path.starts_with("/storage/v1/"))
            ++traffic.rest_requests;
        date_clock_now = date_clock;
        // A function from set_date_clock takes precedence over the cloud's clock. The lambda holds
        // its own reference to that clock, which keeps it alive if set_clock swaps it meanwhile.
        if (!date_clock_now)
            date_clock_now = [c = clock] {
                return std::chrono::time_point_cast<std::chrono::system_clock::duration>(c->now());
            };
    }
    FakeResponse resp;
    // The handler runs even when a fault replaces its answer, so its effects stay: a PATCH
    // answered with a scripted 500 can still have changed its row.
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
        // The length is compared first because std::equal reads as many characters of "date" as
        // the header name has. Only the header's side is lowered, the literal being in lower case
        // already.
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

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = opts;
    // Route registration goes through impl_, so it must exist by now, and all built-in routes are
    // in place before start() lets a request in.
    bindings_ = std::make_unique<FakeBindings>(*this);
    impl_->add_data_service_routes(*this);
    machine_api_ = std::make_unique<FakeMachineApi>(*this);
    impl_->start();
}

// Members are destroyed in reverse order, so without this stop the two models would be gone while
// impl_ could still be serving requests.
FakeCloud::~FakeCloud() { impl_->stop(); }

unsigned short FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->opts.tls ? "https" : "http", impl_->port);
}

std::filesystem::path FakeCloud::ca_file() { return fake::test_pki().ca; }

void FakeCloud::route(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    std::string key = method + " " + pattern;
    std::vector<std::string> segs = fake::split(pattern, '/');
    // A leading '/' yields an empty first piece; without this erase "/rest/v1/{table}" would count
    // four segments instead of three.
    if (!segs.empty() && segs.front().empty()) segs.erase(segs.begin());
    auto it = std::find_if(impl_->routes.begin(), impl_->routes.end(),
                           [&](const auto& r) { return r.key == key; });
    Impl::Route r{std::move(method), std::move(segs), key, std::move(handler)};
    // A pattern without captures is more specific than one with: it goes
    // first, so a test can take over one table of "/rest/v1/{table}". Among
    // capturing patterns the one with more literal segments goes first, so
    // ".../{row}/upgrade-receipt" wins over ".../{id}/{action}".
    const bool literal = pattern.find('{') == std::string::npos;
    const auto literals = [](const std::vector<std::string>& segs) {
        return std::count_if(segs.begin(), segs.end(),
                             [](const std::string& s) { return !s.starts_with('{'); });
    };
    // The same method and pattern text replaces the route in place, keeping its rank. Capture
    // names are part of that text, so "/a/{id}" and "/a/{row}" are two routes.
    if (it != impl_->routes.end()) {
        *it = std::move(r);
    } else if (literal) {
        impl_->routes.insert(impl_->routes.begin(), std::move(r));
    } else {
        // For ".../{row}/upgrade-receipt" under "/api/plenwarths" n is 3, and ".../{id}/{action}"
        // counts 2, so the new route is inserted before it. The strict comparison leaves routes of
        // equal count in the order they were added, and the test for '{' skips the literal
        // patterns, which must stay in front however short they are.
        const auto n = literals(r.segs);
        auto at = std::find_if(impl_->routes.begin(), impl_->routes.end(), [&](const auto& x) {
            return x.key.find('{') != std::string::npos && literals(x.segs) < n;
        });
        impl_->routes.insert(at, std::move(r));
    }
}

FakeResponse FakeCloud::table_rest(const FakeRequest& req, const std::string& table) {
    return impl_->rest(req, table);
}

std::optional<FakeResponse> FakeCloud::machine_refusal(
    const FakeRequest& req, std::initializer_list<std::string_view> hub_headers) {
    const auto bearer = req.header("authorization");
    // Seven is the length of "Bearer " with nothing after it. Only presence is checked here;
    // whether the credential is the right one is left to the caller.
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
    // The counters of traffic() are separate and keep their values; reset_traffic() clears those.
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

void FakeCloud::set_credentials(const FakeCredentials& c) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->data_key = c.key;
    }
    // Called with the lock released. The two halves change one after the other, so set credentials
    // before the station starts sending.
    machine_api_->set_credentials(c.key, c.hub_row_id);
}

CloudSection FakeCloud::section(FakeSectionOptions opts) const {
    CloudSection s;
    s.enabled = opts.enabled;
    s.supabase_url = base_url();
    s.supabase_anon_key = std::move(opts.key);
    s.organization_id = std::move(opts.organization_id);
    s.hub_row_id = std::move(opts.hub_row_id);
    if (opts.api_base) s.api_base = base_url();
    return s;
}

void FakeCloud::put_table(const std::string& table, nlohmann::json rows) {
    std::lock_guard lock(impl_->mu);
    // Swaps the rows without checking them against a schema and without change notices; insert_row
    // is the way to make subscribers see a row.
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
    // An unknown table is created here as a JSON null, which the next line turns into an array.
    // The row goes in as given: no schema check and no generated id.
    auto& rows = impl_->tables[table];
    if (!rows.is_array()) rows = json::array();
    rows.push_back(row);
    // Published under the same lock as the append, so notices go out in the order of the rows.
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
        impl_->post([c] {
            // Looked up when the posted task runs, since the callback may have been emptied by
            // then.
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

std::shared_ptr<Clock> FakeCloud::clock() const {
    std::lock_guard lock(impl_->mu);
    return impl_->clock;
}

void FakeCloud::set_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(impl_->mu);
    // Never left null, because dispatch calls now() on it without a check.
    impl_->clock = clock ? std::move(clock) : system_clock();
    // dispatch prefers this function to the clock, so an old one would go on deciding the "Date"
    // header. A test that wants both must call set_date_clock after set_clock.
    impl_->date_clock = nullptr;
}

}  // namespace plenwarth::test
