/*
 * Finds out what, if anything, answers on the local API port and turns that into a start-up
 * verdict. One probe resolves, connects, upgrades to WebSocket, sends a single "hub.info" request
 * and judges the first frame that comes back. The retrying probe repeats this while the outcome
 * stays uncertain and records a class, reason and duration per attempt. startup_decision then
 * works on that list alone, without any I/O. A failure on the way becomes a kind and reason in the
 * result instead of an exception.
 */
#include "localapi/probe.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log_field.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Hands errors back as values instead of throwing. The races below depend on this: the || operator
// waits for the first operation that ends without an exception, so a thrown error would leave the
// race running until the timer fired.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

PeerProbe outcome(PeerProbe::Kind k, ProbeReason r) {
    return PeerProbe{k, r, std::nullopt, std::nullopt};
}

// Classifies the first frame's text.
PeerProbe classify_answer(const std::string& text) {
    // Text that is not JSON leaves the outcome Uncertain, which is retried; well-formed JSON of
    // the wrong shape is a definite NotHub and ends the retries.
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return outcome(PeerProbe::Kind::Uncertain, ProbeReason::Garbled);
    }
    auto not_hub = outcome(PeerProbe::Kind::NotHub, ProbeReason::NotHub);
    if (!j.is_object()) return not_hub;
    auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return not_hub;
    // A missing "data" becomes null, and text_member finds nothing in a value that is not an
    // object, so such an answer falls through to NotHub.
    nlohmann::json data = j.contains("data") ? j["data"] : nlohmann::json(nullptr);
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        if (!data.is_object()) return std::nullopt;
        auto it = data.find(key);
        if (it == data.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // Either the app name matches, or "version" and "platform" are both present as strings. The
    // second form also accepts a station that sends no matching "app".
    const bool station = text_member("app") == std::optional<std::string>("trevolan-plenwarth") ||
                         (text_member("version") && text_member("platform"));
    if (!station) return not_hub;
    PeerProbe p = outcome(PeerProbe::Kind::Hub, ProbeReason::Ok);
    // An empty id is treated as absent, so the retrying probe classes that peer as Legacy, not
    // Foreign.
    if (auto id = text_member("hub_local_id"); id && !id->empty()) p.hub_local_id = id;
    p.version = text_member("version");
    return p;
}

asio::awaitable<PeerProbe> probe_once(std::string host, std::string port, std::string target,
                                      ProbePolicy policy) {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    asio::steady_timer timer(ex);

    // Connect and handshake within the connect limit.
    auto connect = [&]() -> asio::awaitable<beast::error_code> {
        tcp::resolver resolver(ex);
        auto resolved = co_await resolver.async_resolve(host, port, use_tuple);
        auto& [rec, results] = resolved;
        if (rec) co_return rec;
        // A successful resolve yields at least one entry, so begin() can be dereferenced here.
        auto [cec] = co_await beast::get_lowest_layer(ws).socket().async_connect(*results.begin(),
                                                                                 use_tuple);
        if (cec) co_return cec;
        // Has to be set before the handshake, because the decorator edits the upgrade request that
        // async_handshake sends.
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "plenwarth-probe");
        }));
        auto [hec] = co_await ws.async_handshake(host + ":" + port, target, use_tuple);
        co_return hec;
    };
    timer.expires_after(policy.connect_timeout);
    // One limit spans resolve, connect and handshake together. Whichever side finishes first
    // cancels the other; index 1 means the timer won.
    auto first = co_await (connect() || timer.async_wait(use_tuple));
    if (first.index() == 1)
        co_return outcome(PeerProbe::Kind::Uncertain, ProbeReason::ConnectTimeout);
    beast::error_code ec = std::get<0>(first);
    // Only a refused connection proves that nobody listens. Other errors, a failed resolve or a
    // rejected upgrade among them, count as NotHub.
    if (ec == asio::error::connection_refused)
        co_return outcome(PeerProbe::Kind::NoPeer, ProbeReason::Refused);
    if (ec) co_return outcome(PeerProbe::Kind::NotHub, ProbeReason::HandshakeFailed);

    ws.text(true);
    const std::string request = R"({"action":"hub.info","id":"yield-probe"})";
    auto [wec, n] = co_await ws.async_write(asio::buffer(request), use_tuple);
    (void)n;
    if (wec) co_return outcome(PeerProbe::Kind::Uncertain, ProbeReason::SendFailed);

    beast::flat_buffer buffer;
    // Caps the answer at 1 MiB; a longer message makes the read fail and ends as Garbled below.
    ws.read_message_max(1 << 20);
    // Re-armed only after the send has completed, so the response limit does not include
    // connecting or sending.
    timer.expires_after(policy.response_timeout);
    auto answer = co_await (ws.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
    if (answer.index() == 1)
        co_return outcome(PeerProbe::Kind::Uncertain, ProbeReason::ResponseTimeout);
    auto [rec, rn] = std::get<0>(answer);
    (void)rn;
    // A peer that hangs up before answering is reported like one that stays silent.
    if (rec == websocket::error::closed || rec == asio::error::eof)
        co_return outcome(PeerProbe::Kind::Uncertain, ProbeReason::ResponseTimeout);
    if (rec || !ws.got_text()) co_return outcome(PeerProbe::Kind::Uncertain, ProbeReason::Garbled);
    co_return classify_answer(beast::buffers_to_string(buffer.data()));
    // The connection is dropped without a close frame.
}

// Writes `out` only on success. The range check runs after each digit, which keeps `n` from
// overflowing however long the text is: "65536" reaches 6553, then 65536, and is refused. Leading
// zeros are accepted, so "0080" gives 80.
bool parse_port_value(std::string_view v, std::uint16_t& out) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    std::uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return false;
    }
    if (n == 0) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
}

}  // namespace

std::uint16_t ws_port() {
    const char* v = std::getenv("PLENWARTH_WS_PORT");
    std::uint16_t port = kDefaultWsPort;
    if (v && is_valid_utf8(v) && parse_port_value(v, port)) return port;
    return kDefaultWsPort;
}

// Applies the same test as ws_port(), so a warning appears exactly when a set value is ignored. A
// variable set to an empty text is warned about too.
std::optional<std::string> ws_port_warning() {
    const char* v = std::getenv("PLENWARTH_WS_PORT");
    std::uint16_t port = kDefaultWsPort;
    if (!v || (is_valid_utf8(v) && parse_port_value(v, port))) return std::nullopt;
    return fmt::format(
        "环境变量 PLENWARTH_WS_PORT=\"{}\" 不是有效端口（须为 1–65535 的整数），"
        "本地 API 改用默认端口 {}",
        log_field(v), kDefaultWsPort);
}

PeerProbe probe_peer_detailed_on(std::string_view url, const ProbePolicy& policy) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->host().empty())
        return outcome(PeerProbe::Kind::NotHub, ProbeReason::HandshakeFailed);
    std::string host = parsed->host_address();
    std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("80");
    std::string target =
        parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
    asio::io_context io;
    PeerProbe result = outcome(PeerProbe::Kind::Uncertain, ProbeReason::ResponseTimeout);
    // The completion handler runs inside io.run() on this same thread, so writing to `result` by
    // reference needs no lock, and `result` is final once run() returns.
    asio::co_spawn(io, probe_once(std::move(host), std::move(port), std::move(target), policy),
                   [&](std::exception_ptr e, PeerProbe p) {
                       if (!e)
                           result = std::move(p);
                       else
                           result = outcome(PeerProbe::Kind::NotHub, ProbeReason::HandshakeFailed);
                   });
    io.run();
    return result;
}

PeerProbe probe_peer_detailed() {
    return probe_peer_detailed_on("ws://127.0.0.1:" + std::to_string(ws_port()), ProbePolicy{});
}

std::vector<ProbeAttempt> probe_peer_with_retry_on(std::string_view url, const ProbePolicy& policy,
                                                   std::string_view own_hub_id) {
    std::vector<ProbeAttempt> attempts;
    // One pass more than there are delays: with 500, 1000 and 2000 ms there are up to four probes,
    // and no sleep follows the last.
    for (std::size_t i = 0; i <= policy.backoff_ms.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        PeerProbe p = probe_peer_detailed_on(url, policy);
        ProbeAttempt a;
        a.reason = p.reason;
        switch (p.kind) {
            case PeerProbe::Kind::NoPeer: a.cls = ProbeClass::NoPeer; break;
            case PeerProbe::Kind::NotHub: a.cls = ProbeClass::NotHub; break;
            case PeerProbe::Kind::Uncertain: a.cls = ProbeClass::Uncertain; break;
            case PeerProbe::Kind::Hub:
                // Since empty peer ids were dropped earlier, an empty own_hub_id can never match
                // and gives Foreign.
                a.cls = !p.hub_local_id                 ? ProbeClass::Legacy
                        : *p.hub_local_id == own_hub_id ? ProbeClass::Family
                                                        : ProbeClass::Foreign;
                a.peer_version = p.version;
                break;
        }
        // Taken before the back-off sleep, so it covers the probe alone.
        a.elapsed_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        attempts.push_back(a);
        if (a.cls != ProbeClass::Uncertain) break;
        if (i < policy.backoff_ms.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(policy.backoff_ms[i]));
    }
    return attempts;
}

std::vector<ProbeAttempt> probe_peer_with_retry(std::string_view own_hub_id) {
    return probe_peer_with_retry_on("ws://127.0.0.1:" + std::to_string(ws_port()), ProbePolicy{},
                                    own_hub_id);
}

// The last attempt decides, and an empty list means a normal start.
StartupVerdict startup_decision(const std::vector<ProbeAttempt>& attempts) {
    if (attempts.empty()) return {};
    switch (attempts.back().cls) {
        case ProbeClass::NoPeer:
        case ProbeClass::NotHub: return {};
        case ProbeClass::Family:
        case ProbeClass::Legacy:
        case ProbeClass::Foreign: return {StartupVerdict::Kind::Yield, attempts.back().cls};
        case ProbeClass::Uncertain:
            // Takeover needs every attempt to be uncertain. Four Uncertain entries give Takeover,
            // while NotHub followed by Uncertain gives a normal start.
            for (const auto& a : attempts)
                if (a.cls != ProbeClass::Uncertain) return {};
            return {StartupVerdict::Kind::Takeover, ProbeClass::NoPeer};
    }
    return {};
}

}  // namespace plenwarth
