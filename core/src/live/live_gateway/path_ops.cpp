/*
 * Builds requests to the local media server's control API and turns the answers into plain
 * results. A session is added as the path "live/" plus its id, and its body carries a runOnReady
 * command that starts the relay push, so a successful POST is also where the step ledger learns
 * that the push is armed. Reads go through tolerant JSON parsers that give an empty result for a
 * bad body instead of throwing. The idle sweep joins the two sides: it lists the paths and deletes
 * session paths the tracker no longer holds.
 */
#include "live/live_gateway/path_ops.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/url_parts.hpp"
#include "config/live_debug.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace {

// Connecting and the whole exchange share one limit, so a server that hangs at either stage costs
// the caller the same time. The proxy is bypassed because the address is this machine's loopback,
// which a proxy could not reach. Answers are capped at 4 MiB (4 << 20 bytes).
HttpRequest api_request(std::string method, std::string url) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = std::chrono::seconds{live_debug_params().mediamtx_api_timeout_secs};
    req.connect_timeout = req.timeout;
    req.no_proxy = true;
    req.max_body = 4u << 20;
    return req;
}

// The source is either the word "publisher" or an address to pull from. With runOnReadyRestart the
// media server starts the push again when it exits, so this route has no supervisor thread of its
// own.
nlohmann::json hook_body(nlohmann::json source, const std::string& session_id,
                         std::string_view relay_base, std::string_view token) {
    nlohmann::json b = nlohmann::json::object();
    b["source"] = std::move(source);
    b["runOnReady"] = relay_push_command_auto(session_id, relay_base, token);
    b["runOnReadyRestart"] = true;
    return b;
}

}  // namespace

std::string fanout_source_url(std::string_view path_id) {
    return fmt::format("rtsp://127.0.0.1:{}/live/{}", kMediaServerRtspPort, url_encode(path_id));
}

// Each segment is encoded by itself and the slashes between them become %2F, so the path name
// stays one segment of the route: "live/abc" becomes "live%2Fabc". The loop runs while pos <= size
// so that a trailing slash still yields its empty last segment: "a/" becomes "a%2F".
std::string mediamtx_api_url(std::string_view route, std::string_view path_name) {
    std::string name;
    std::size_t pos = 0;
    while (pos <= path_name.size()) {
        auto slash = path_name.find('/', pos);
        if (slash == path_name.npos) slash = path_name.size();
        if (pos > 0) name += "%2F";
        name += url_encode(path_name.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return fmt::format("http://127.0.0.1:{}/v3/{}/{}", kMediaServerApiPort, route, name);
}

std::expected<void, std::string> post_session_path(std::string_view what,
                                                   const std::string& session_id,
                                                   const nlohmann::json& body) {
    auto req = api_request("POST", mediamtx_api_url("config/paths/add", "live/" + session_id));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    auto r = HttpClient().send(req);
    if (!r) return std::unexpected(fmt::format("{}失败：{}", what, r.error().message));
    if (!r->ok())
        return std::unexpected(fmt::format("{}被拒：{}", what, http_status_text(r->status)));
    // Reached only after a 2xx. A refused or unanswered request must not mark the push as armed,
    // since the ledger keeps the first time it is given.
    relay_step_note_armed(session_id);
    return {};
}

std::expected<void, std::string> post_fanout_path(const std::string& session_id,
                                                  const nlohmann::json& body) {
    return post_session_path("mediamtx 加扇出 path ", session_id, body);
}

std::expected<void, std::string> mediamtx_add_publish_path(const std::string& session_id,
                                                           std::string_view relay_base,
                                                           std::string_view token) {
    return post_session_path("mediamtx 加发布 path ", session_id,
                             hook_body("publisher", session_id, relay_base, token));
}

// Unlike a publish path, the media server fetches this source itself, over TCP.
std::expected<void, std::string> mediamtx_add_vision_path(const std::string& session_id,
                                                          std::string_view source_url,
                                                          std::string_view relay_base,
                                                          std::string_view token) {
    auto body = hook_body(std::string(source_url), session_id, relay_base, token);
    body["sourceProtocol"] = "tcp";
    return post_session_path("mediamtx 加拉源 path ", session_id, body);
}

// A field that is absent or of another type keeps its default, so the body "{}" gives not ready,
// no byte count and 0 readers. A negative or fractional bytesReceived also counts as absent. The
// number of readers is the length of the array.
std::optional<MediaPathInfo> parse_path_info(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    MediaPathInfo info;
    if (auto it = j.find("ready"); it != j.end() && it->is_boolean()) info.ready = it->get<bool>();
    if (auto it = j.find("bytesReceived"); it != j.end() && it->is_number_unsigned())
        info.bytes_received = it->get<std::uint64_t>();
    if (auto it = j.find("readers"); it != j.end() && it->is_array())
        info.readers = static_cast<std::uint32_t>(it->size());
    return info;
}

// Entries that are not objects or have no string name are skipped. An empty vector therefore means
// a readable list without usable names, while none means that nothing can be said about the paths.
std::optional<std::vector<std::string>> parse_paths_list(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto items = j.find("items");
    if (items == j.end() || !items->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        if (auto n = item.find("name"); n != item.end() && n->is_string())
            names.push_back(n->get<std::string>());
    }
    return names;
}

// Missing is claimed on a 404 alone. A transport error, another status or an unreadable body
// leaves the default NoAnswer, so a caller does not take a server in trouble for a path that is
// gone.
PathAnswer mediamtx_path_get(std::string_view path_name) {
    auto r = HttpClient().send(api_request("GET", mediamtx_api_url("paths/get", path_name)));
    if (!r) return {};
    if (r->status == 404) return {PathAnswer::Kind::Missing, {}};
    if (!r->ok()) return {};
    auto info = parse_path_info(r->body);
    if (!info) return {};
    return {PathAnswer::Kind::Found, *info};
}

std::optional<std::vector<std::string>> mediamtx_paths_list() {
    auto req =
        api_request("GET", fmt::format("http://127.0.0.1:{}/v3/paths/list", kMediaServerApiPort));
    auto r = HttpClient().send(req);
    if (!r || !r->ok()) return std::nullopt;
    return parse_paths_list(r->body);
}

// Uses the probe limit in milliseconds in place of the API limit in seconds. False covers both an
// absent path and a server that did not answer; mediamtx_path_get tells the two apart.
bool mediamtx_path_registered(std::string_view session_id) {
    auto req = api_request("GET", mediamtx_api_url("paths/get", "live/" + std::string(session_id)));
    req.timeout = std::chrono::milliseconds{live_debug_params().mediamtx_probe_timeout_ms};
    req.connect_timeout = req.timeout;
    req.head_only = true;
    auto r = HttpClient().send(req);
    return r && r->ok();
}

bool mediamtx_path_delete(std::string_view path_name) {
    auto r = HttpClient().send(
        api_request("DELETE", mediamtx_api_url("config/paths/delete", path_name)));
    return r && r->ok();
}

void idle_check_and_sweep() {
    gateway_idle_stop_check();
    if (!take_idle_sweep_request()) return;
    auto names = mediamtx_paths_list();
    // Without a list nothing is deleted in this call.
    if (!names) return;
    for (const auto& name : *names) {
        // The prefix "live/" is 5 characters long, so a name of exactly that size has no session
        // id behind it. Paths outside the prefix are not session paths and stay.
        if (!name.starts_with("live/") || name.size() == 5) continue;
        const auto session = name.substr(5);
        // A session that is still tracked keeps its path, because deleting it would cut a running
        // relay.
        if (tracker_is_active(session)) continue;
        mediamtx_path_delete(name);
        spdlog::info("live: 闲时清扫删除残留会话 path live/{}", session);
    }
}

}  // namespace plenwarth::live_gateway
