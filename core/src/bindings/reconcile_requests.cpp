// Requests of the bindings roster to the machine API.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/http_client.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"

namespace plenwarth {
using json = nlohmann::json;

namespace {

std::string_view strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

// The first 200 characters of the body, each ill-formed UTF-8 piece read as
// one U+FFFD.
std::string excerpt(std::string_view body) {
    constexpr std::size_t kMax = 200;
    return lossy_utf8(utf8::first_chars(body, kMax));
}

// The connect limit equals the total limit, so a slow connection may use up the whole time allowed
// for the request.
HttpRequest make_request(std::string method, std::string url, HeaderList headers, std::string body,
                         const MachineHttpOptions& opts) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = opts.timeout;
    req.connect_timeout = opts.timeout;
    return req;
}

// Takes the place of the transport's message in the usual "request failed" texts, so callers see a
// refused base as a request that did not go through.
const char* const kBaseRefused = "机器 API 地址未通过校验，未发送凭证";

// A failed transfer whose answer head had arrived failed while reading the body.
bool failed_in_body(const HttpError& e) { return e.status != 0; }

}  // namespace

std::string roster_url(std::string_view base, std::string_view local_hub_id,
                       const std::vector<std::string>& row_ids) {
    std::string url = fmt::format("{}/api/plenwarths/roster?hub_local_id={}",
                                  strip_trailing_slashes(base), url_encode(local_hub_id));
    std::string ids;
    // Each id is trimmed and encoded by itself, and the separating comma is added afterwards,
    // unencoded. {" a ", "", "b"} becomes "&row_ids=a,b".
    for (const auto& id : row_ids) {
        std::string_view t = trim(id);
        if (t.empty()) continue;
        if (!ids.empty()) ids += ',';
        ids += url_encode(t);
    }
    // With no usable id the parameter is left out altogether instead of being sent empty.
    if (!ids.empty()) url += "&row_ids=" + ids;
    return url;
}

std::string status_text(long status) { return http_status_text(status); }

Result<HeaderList> bearer_headers(std::string_view device_token) {
    HeaderList h;
    // An empty token means a request without credentials, not an error. The check covers the whole
    // value including the "Bearer " prefix, and the error text does not repeat the token.
    if (!device_token.empty()) {
        std::string v = fmt::format("Bearer {}", device_token);
        if (!header_value_ok(v)) return fail("通道凭证头非法");
        h.emplace_back("authorization", std::move(v));
    }
    h.emplace_back("content-type", "application/json");
    return h;
}

// Checks token, row id and proof in that order, and the first bad one decides the error. Unlike
// the token, the row id and the proof are sent as headers in every case, so both must pass the
// check.
Result<HeaderList> machine_headers(const MachineAuth& auth) {
    HeaderList h;
    if (!auth.device_token.empty()) {
        std::string v = fmt::format("Bearer {}", auth.device_token);
        if (!header_value_ok(v)) return fail("通道凭证头非法");
        h.emplace_back("authorization", std::move(v));
    }
    if (!header_value_ok(auth.hub_row_id)) return fail("Hub 行 id 头非法");
    h.emplace_back("x-hub-row-id", auth.hub_row_id);
    if (!header_value_ok(auth.device_proof)) return fail("设备自证头非法");
    h.emplace_back("x-hub-device-proof", auth.device_proof);
    h.emplace_back("content-type", "application/json");
    return h;
}

bool machine_api_base_allowed(std::string_view base) {
    // The one check of cloud base addresses: the maker's own domains over
    // https, or a local server; never a base with user information.
    return validate_diag_api_base(base).has_value();
}

// Builds the URL and headers, checks the base, sends, then parses and validates the reply. Each
// step returns its own error text, and bad headers are reported before a refused base.
Result<RosterSnapshot> fetch_roster(std::string_view base, const MachineAuth& auth,
                                    std::string_view local_hub_id,
                                    const std::vector<std::string>& row_ids,
                                    const MachineHttpOptions& opts) {
    const HttpClient client = HttpClient::process_wide();
    std::string url = roster_url(base, local_hub_id, row_ids);
    auto headers = machine_headers(auth);
    if (!headers) return fail(headers.error());
    // Must stay ahead of `send`: the headers already hold the bearer token and the device proof.
    if (!machine_api_base_allowed(base))
        return fail(fmt::format("roster 请求失败: {}", kBaseRefused));
    auto resp = client.send(make_request("GET", std::move(url), std::move(*headers), {}, opts));
    if (!resp) {
        // A non-zero status in the error means the answer's head had arrived, so the server was
        // reached and only reading the body failed.
        if (failed_in_body(resp.error()))
            return fail("roster 响应读取失败: " + resp.error().message);
        return fail("roster 请求失败: " + resp.error().message);
    }
    // Comes before the general refusal, which would otherwise swallow these two statuses and lose
    // the "AUTH: " prefix. The body is not quoted here.
    if (resp->status == 401 || resp->status == 403)
        return fail("AUTH: roster 被拒 " + status_text(resp->status));
    if (!resp->ok())
        return fail(
            fmt::format("roster 被拒 {}: {}", status_text(resp->status), excerpt(resp->body)));
    auto value = rec::parse_json_value(resp->body);
    if (!value) return fail(fmt::format("roster JSON 解析失败: {}", value.error()));
    auto snap = parse_roster_response(*value);
    if (!snap) return snap;
    // Callers thus receive only snapshots with a matching count, unique ids and known states,
    // which `deletion_candidates` relies on.
    if (auto st = validate_snapshot(*snap); !st) return fail(st.error());
    return snap;
}

Result<json> post_machine_json(std::string_view base, std::string_view path,
                               std::string_view device_token, const json& body,
                               const MachineHttpOptions& opts) {
    const HttpClient client = HttpClient::process_wide();
    std::string url = fmt::format("{}/{}", strip_trailing_slashes(base), path);
    auto headers = bearer_headers(device_token);
    if (!headers) return fail(headers.error());
    if (!machine_api_base_allowed(base))
        return fail(fmt::format("{} 请求失败: {}", path, kBaseRefused));
    auto resp =
        client.send(make_request("POST", std::move(url), std::move(*headers), body.dump(), opts));
    if (!resp) {
        if (failed_in_body(resp.error()))
            return fail(fmt::format("{} 响应读取失败: {}", path, resp.error().message));
        return fail(fmt::format("{} 请求失败: {}", path, resp.error().message));
    }
    // 401 and 403 are ordinary refusals here, without the "AUTH: " prefix.
    if (!resp->ok())
        return fail(
            fmt::format("{} 被拒 {}: {}", path, status_text(resp->status), excerpt(resp->body)));
    // A success without content is valid and must not reach the parser, which would report it as
    // broken JSON.
    if (trim(resp->body).empty()) return json(nullptr);
    auto value = rec::parse_json_value(resp->body);
    if (!value) return fail(fmt::format("{} 响应解析失败: {}", path, value.error()));
    return value;
}

Status post_device_action_with_body(std::string_view base, const MachineAuth& auth,
                                    std::string_view action, const json& body,
                                    const MachineHttpOptions& opts) {
    const HttpClient client = HttpClient::process_wide();
    // The row id is encoded for the path, while `machine_headers` sends it raw. `action` is
    // inserted unencoded, so it must already be fit for a path segment.
    std::string url = fmt::format("{}/api/plenwarths/{}/{}", strip_trailing_slashes(base),
                                  url_encode(auth.hub_row_id), action);
    auto headers = machine_headers(auth);
    if (!headers) return fail(headers.error());
    if (!machine_api_base_allowed(base))
        return fail(fmt::format("{} 请求失败: {}", action, kBaseRefused));
    auto resp =
        client.send(make_request("POST", std::move(url), std::move(*headers), body.dump(), opts));
    // Both outcomes of `send` are reduced to these two values, so one set of status rules serves a
    // complete answer and one whose body broke off.
    long status = 0;
    std::string text;
    if (!resp) {
        // The answer's body is only read on a refusal; a body that fails to
        // arrive after a success head changes nothing.
        if (!failed_in_body(resp.error()))
            return fail(fmt::format("{} 请求失败: {}", action, resp.error().message));
        // `text` stays empty here. A head of 200 with a broken body still ends as success, while
        // 500 becomes a refusal with an empty excerpt.
        status = resp.error().status;
    } else {
        status = resp->status;
        text = std::move(resp->body);
    }
    if (status >= 200 && status < 300) return {};
    if (status == 401 || status == 403)
        return fail(fmt::format("AUTH: {} 被拒 {}", action, status_text(status)));
    return fail(fmt::format("{} 被拒 {}: {}", action, status_text(status), excerpt(text)));
}

Status post_device_action(std::string_view base, const MachineAuth& auth, std::string_view action,
                          const MachineHttpOptions& opts) {
    // An explicit object is needed, since a default-made JSON value would be sent as "null"
    // instead of "{}".
    return post_device_action_with_body(base, auth, action, json::object(), opts);
}

Result<json> rename_hub_display_name(std::string_view base, const MachineAuth& auth,
                                     std::optional<std::string> display_name,
                                     const MachineHttpOptions& opts) {
    const HttpClient client = HttpClient::process_wide();
    std::string url = fmt::format("{}/api/wms/plenwarths/{}", strip_trailing_slashes(base),
                                  url_encode(auth.hub_row_id));
    json body = json::object();
    // No name is sent as an explicit null, not by leaving out the key, so the request always
    // states what the name is to be.
    body["display_name"] = display_name ? json(*display_name) : json(nullptr);
    auto headers = machine_headers(auth);
    if (!headers) return fail(headers.error());
    if (!machine_api_base_allowed(base))
        return fail(fmt::format("改名请求失败（网络不可达，本地未改动）: {}", kBaseRefused));
    auto resp =
        client.send(make_request("PATCH", std::move(url), std::move(*headers), body.dump(), opts));
    if (!resp) {
        if (failed_in_body(resp.error())) return fail("改名响应读取失败: " + resp.error().message);
        return fail("改名请求失败（网络不可达，本地未改动）: " + resp.error().message);
    }
    if (!resp->ok()) {
        // The excerpt is the fallback reason, replaced below only when the body holds a readable
        // message.
        std::string why = excerpt(resp->body);
        // A body that is not JSON becomes null here, fails the object test and leaves the excerpt
        // in place.
        const json err = rec::parse_json_value(resp->body).value_or(json());
        if (err.is_object()) {
            auto e = err.find("error");
            auto m = err.find("message");
            // The first usable text wins: {"error": "x"} gives x, {"error": {"message": "y"}}
            // gives y, and {"error": {"code": 1}, "message": "z"} falls through to z. `contains`
            // must precede the lookup, because reading a missing key of a const object is
            // undefined. Text found this way is not cut to 200 characters.
            if (e != err.end() && e->is_string())
                why = e->get<std::string>();
            else if (e != err.end() && e->is_object() && e->contains("message") &&
                     (*e)["message"].is_string())
                why = (*e)["message"].get<std::string>();
            else if (m != err.end() && m->is_string())
                why = m->get<std::string>();
        }
        return fail(fmt::format("改名被拒 {}: {}", status_text(resp->status), why));
    }
    // Unlike in `post_machine_json`, a blank body is not turned into null first but goes to the
    // parser like any other.
    auto value = rec::parse_json_value(resp->body);
    if (!value) return fail(fmt::format("改名响应解析失败: {}", value.error()));
    return value;
}

}  // namespace plenwarth
