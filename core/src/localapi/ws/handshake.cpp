// The local WebSocket server's handshake: the request head (bounded in size
// and time), the page's Origin, the checks the upgrade must pass, and the
// lines and diagnostic events of a failed one.
#include <spdlog/spdlog.h>

#include "base/debug_quote.hpp"
#include "localapi/ws/internal.hpp"
#include "logging/logging.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::ws_server {

namespace {

using HttpStream = beast::basic_stream<tcp, Strand>;

// Lines that any client can cause at will, each kind limited on its own.
LogRate& handshake_ok_lines() {
    static LogRate r("WS 握手成功", 50);
    return r;
}
LogRate& handshake_failed_lines() {
    static LogRate r("WS 握手失败");
    return r;
}
LogRate& bare_tcp_lines() {
    static LogRate r("WS 连接未发任何请求即断开");
    return r;
}
// Diagnostic events of failed handshakes: a flood of bad requests must not
// push the station's real events out of the capped queue.
LogRate& handshake_reports() {
    static LogRate r("WS_HANDSHAKE_FAILED 诊断事件", 20, std::chrono::minutes(10));
    return r;
}

// The request target as a log line may show it: the path without its query
// (which may hold a token), and only its first segment ("/pair/***"), since
// further segments may carry a code.
std::string loggable_target(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    const auto second = target.find('/', target.starts_with('/') ? 1 : 0);
    std::string out(target.substr(0, second));
    if (second != std::string_view::npos && second + 1 < target.size()) out += "/***";
    return log_field(out);
}

// Records the page's Origin and a one-line summary of the request head.
void handshake_hook(const http::request<http::string_body>& req, std::optional<std::string>& origin,
                    std::string& summary) {
    std::optional<std::string> origin_header;
    if (auto it = req.find(http::field::origin); it != req.end()) {
        std::string value(it->value());
        origin_header = log_field(value);
        bool visible = true;
        for (unsigned char ch : value)
            visible = visible && ((ch >= 0x20 && ch <= 0x7e) || ch == '\t');
        if (visible) origin = value;
    }
    std::optional<std::string> upgrade;
    if (auto it = req.find(http::field::upgrade); it != req.end()) upgrade = log_field(it->value());
    summary = fmt::format("method={} uri={} upgrade={} origin={}", log_field(req.method_string()),
                          loggable_target(req.target()), debug_optional(upgrade),
                          debug_optional(origin_header));
}

// Why the WebSocket layer would refuse this upgrade request (it would then
// answer with an HTTP error page), or nothing for a valid one. A refused
// request gets no reply at all: the connection is closed.
std::optional<error_code> upgrade_refusal(const http::request<http::string_body>& req) {
    using websocket::error;
    auto has_token = [&](http::field f, std::string_view token) {
        auto it = req.find(f);
        return it != req.end() && http::token_list{it->value()}.exists(token);
    };
    if (req.version() != 11) return error::bad_http_version;
    if (req.method() != http::verb::get) return error::bad_method;
    if (!req.count(http::field::host)) return error::no_host;
    if (!has_token(http::field::connection, "upgrade")) return error::no_connection_upgrade;
    if (!has_token(http::field::upgrade, "websocket")) return error::no_upgrade_websocket;
    auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return error::no_sec_key;
    if (key->value().size() > 24) return error::bad_sec_key;
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return error::no_sec_version;
    if (version->value() != "13") return error::bad_sec_version;
    return std::nullopt;
}

// The handshake's time limit. The limit on a connection without a token
// check is the connection's own (the deadline of its Lifeline).
websocket::stream_base::timeout ws_limits(const Impl& impl) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = impl.opts.handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    return limits;
}

// A failed handshake's log line and diagnostic event.
struct HandshakeFailure {
    const std::string& peer_text;
    const std::string& summary;  // the request head's summary; empty when none was read
    const std::shared_ptr<HubState>& state;

    // Logs a failed handshake; true when a request head was read, which is
    // also worth a diagnostic warning (a bare TCP probe is not).
    bool log(const std::string& why) const {
        if (summary.empty()) {
            if (bare_tcp_lines().admit())
                spdlog::info(
                    "WS 连接未发任何请求即断开（{}）: {}——裸 TCP 连接，非 WebSocket "
                    "客户端（多为端口探测/连通性检查）",
                    peer_text, why);
            return false;
        }
        if (handshake_failed_lines().admit())
            spdlog::warn("WS 握手失败（{}，收到请求：{}）: {}", peer_text, summary, why);
        return handshake_reports().admit();
    }
    // Records the diagnostic event, on the blocking pool.
    Task<void> report(Impl& impl) const {
        auto report_handshake = [state = state]() {
            diag_report::record_from_state(
                state, DiagEventInput::warning("ws", "WS_HANDSHAKE_FAILED",
                                               "WS 握手失败（请求不符合 WebSocket 升级要求）"));
            return true;
        };
        co_await impl.run_blocking(report_handshake);
    }
};

// Upgrades `ws`, whose request head `req` passed the checks; the WebSocket
// layer's own timer bounds this part. False when it failed or the connection
// was asked to close meanwhile.
Task<bool> upgrade(WsStream& ws, const http::request<http::string_body>& req, Impl& impl,
                   Lifeline& life, const HandshakeFailure& failure) {
    life.close_now = [&ws] {
        error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
    };
    ws.read_message_max(kWsMaxMessageUnauthenticated);
    ws.write_buffer_bytes(128 * 1024);
    ws.auto_fragment(false);
    ws.set_option(ws_limits(impl));
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec || life.evicted) {
        if (aec && failure.log(aec.message())) co_await failure.report(impl);
        co_return false;
    }
    // From here the option only bounds a closing handshake, which the server
    // starts only to refuse something (an oversized or malformed message).
    // Cut it short: a refused client must not keep a network thread busy
    // reading and throwing away the rest of what it sends.
    auto closing = ws_limits(impl);
    closing.handshake_timeout = std::chrono::milliseconds(20);
    ws.set_option(closing);
    co_return true;
}

}  // namespace

Task<std::optional<Handshaken>> handshake(Socket socket, const std::string& peer_text,
                                          const std::shared_ptr<HubState>& state, Impl& impl,
                                          const std::shared_ptr<Lifeline>& life) {
    HttpStream stream(std::move(socket));
    if (life->evicted) co_return std::nullopt;
    CloseHook hook{*life};
    life->close_now = [&stream] {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    };
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(impl.opts.handshake_timeout);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)rn;
    std::optional<std::string> origin;
    std::string summary;
    if (parser.is_header_done()) handshake_hook(parser.get(), origin, summary);
    const HandshakeFailure failure{peer_text, summary, state};
    if (rec) {
        if (failure.log(rec.message())) co_await failure.report(impl);
        co_return std::nullopt;
    }
    auto req = parser.release();
    if (auto refused = upgrade_refusal(req)) {
        // No HTTP reply: the connection is closed.
        const bool report = failure.log(refused->message());
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (report) co_await failure.report(impl);
        co_return std::nullopt;
    }

    // The request head's time limit ends here; from now on the WebSocket
    // layer's own timer bounds the handshake.
    WsStream ws(stream.release_socket());
    if (!co_await upgrade(ws, req, impl, *life, failure)) co_return std::nullopt;
    if (handshake_ok_lines().admit()) spdlog::info("WS 握手成功（{}）", peer_text);
    co_return Handshaken{std::move(ws), std::move(origin)};
}

}  // namespace plenwarth::ws_server
