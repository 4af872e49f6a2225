#include "cloud/realtime.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/json_io.hpp"
#include "bindings/reconcile.hpp"

namespace plenwarth::cloud {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

std::string realtime_url(std::string_view base, std::string_view apikey) {
    while (base.starts_with("https://")) base.remove_prefix(8);
    while (base.starts_with("http://")) base.remove_prefix(7);
    return fmt::format("wss://{}/realtime/v1/websocket?apikey={}&vsn=1.0.0", base,
                       url_encode(apikey));
}

// ---- socket -----------------------------------------------------------------------

struct RealtimeSocket::Impl {
    ssl::context ctx{ssl::context::tls_client};
    std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buffer;
};

RealtimeSocket::RealtimeSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealtimeSocket::RealtimeSocket(RealtimeSocket&&) noexcept = default;
RealtimeSocket& RealtimeSocket::operator=(RealtimeSocket&&) noexcept = default;
RealtimeSocket::~RealtimeSocket() { close(); }

namespace {

struct Target {
    std::string host;
    std::string port = "443";
    std::string path;  // path and query
};

std::optional<Target> parse_wss(std::string_view url) {
    if (!url.starts_with("wss://")) return std::nullopt;
    url.remove_prefix(6);
    auto end = url.find_first_of("/?#");
    auto authority = url.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    Target t;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        auto rest = authority.substr(close + 1);
        if (rest.starts_with(":"))
            t.port = std::string(rest.substr(1));
        else if (!rest.empty())
            return std::nullopt;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        t.host = std::string(authority.substr(0, colon));
        t.port = std::string(authority.substr(colon + 1));
    } else {
        t.host = std::string(authority);
    }
    if (t.host.empty() || t.port.empty() ||
        t.port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    t.path = end == std::string_view::npos ? "/" : std::string(url.substr(end));
    if (t.path.front() != '/') t.path.insert(0, "/");
    if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
    return t;
}

RealtimeError error(RealtimeError::Kind kind, std::string_view what,
                    const boost::system::error_code& ec) {
    return RealtimeError{kind, fmt::format("{}: {}", what, ec.message())};
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<std::expected<RealtimeSocket, RealtimeError>> RealtimeSocket::connect(
    std::string url, RealtimeOptions opts) {
    using Kind = RealtimeError::Kind;
    auto target = parse_wss(url);
    if (!target) co_return std::unexpected(RealtimeError{Kind::Connect, "地址无效"});
    auto impl = std::make_shared<Impl>();
    boost::system::error_code ec;
    impl->ctx.set_verify_mode(ssl::verify_peer);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        impl->ctx.load_verify_file(ca, ec);
    else
        impl->ctx.set_default_verify_paths(ec);
    if (ec) co_return std::unexpected(error(Kind::Connect, "证书库不可用", ec));

    auto ex = co_await asio::this_coro::executor;
    impl->ws.emplace(ex, impl->ctx);
    auto& ws = *impl->ws;
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(opts.connect_timeout);
    auto kind_of = [](const boost::system::error_code& e) {
        return e == beast::error::timeout ? Kind::Timeout : Kind::Connect;
    };

    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(target->host, target->port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(Kind::Connect, "解析失败", ec));
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(kind_of(ec), "连接失败", ec));

    // TLS: the chain against the trusted store and the name (or address) asked for.
    auto* native = ws.next_layer().native_handle();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(target->host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(native, target->host.c_str());
    ws.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(kind_of(ec), "TLS 握手失败", ec));

    ws.read_message_max(opts.max_message);
    std::string host_header = target->host;
    if (target->port != "443") host_header += ":" + target->port;
    co_await ws.async_handshake(host_header, target->path,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(kind_of(ec), "WebSocket 握手失败", ec));
    tcp_layer.expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.keep_alive_pings = false;  // the caller sends its own heartbeats
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    ws.text(true);
    co_return RealtimeSocket(std::move(impl));
}

asio::awaitable<std::expected<void, RealtimeError>> RealtimeSocket::send_text(std::string text) {
    auto impl = impl_;
    if (!impl || !impl->ws)
        co_return std::unexpected(RealtimeError{RealtimeError::Kind::Write, "连接已关闭"});
    boost::system::error_code ec;
    impl->ws->text(true);
    co_await impl->ws->async_write(asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(RealtimeError::Kind::Write, "发送失败", ec));
    co_return std::expected<void, RealtimeError>{};
}

asio::awaitable<std::expected<RealtimeFrame, RealtimeError>> RealtimeSocket::read() {
    using Kind = RealtimeError::Kind;
    auto impl = impl_;
    if (!impl || !impl->ws) co_return std::unexpected(RealtimeError{Kind::Closed, "连接已关闭"});
    boost::system::error_code ec;
    impl->buffer.clear();
    co_await impl->ws->async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::unexpected(error(Kind::Closed, "连接关闭", ec));
        co_return std::unexpected(error(Kind::Read, "读取失败", ec));
    }
    RealtimeFrame f;
    f.kind = impl->ws->got_text() ? RealtimeFrame::Kind::Text : RealtimeFrame::Kind::Binary;
    f.data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.clear();
    co_return f;
}

void RealtimeSocket::close() {
    if (!impl_ || !impl_->ws) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
}

// ---- Phoenix frames ------------------------------------------------------------------

std::optional<PhxFrame> read_phx_frame(std::string_view text) {
    if (text.size() > kRealtimeMaxMessage) return std::nullopt;
    auto j = rec::parse_json_or_discarded(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto ev = j.find("event");
    if (ev == j.end() || !ev->is_string()) return std::nullopt;
    PhxFrame f;
    f.event = ev->get<std::string>();
    if (auto t = j.find("topic"); t != j.end() && t->is_string()) f.topic = t->get<std::string>();
    if (auto r = j.find("ref"); r != j.end() && r->is_string()) f.ref = r->get<std::string>();
    if (auto r = j.find("join_ref"); r != j.end() && r->is_string())
        f.join_ref = r->get<std::string>();
    if (auto p = j.find("payload"); p != j.end()) f.payload = std::move(*p);
    return f;
}

std::optional<json> insert_record(const PhxFrame& frame) {
    if (frame.event != "postgres_changes" || !frame.payload.is_object()) return std::nullopt;
    auto data = frame.payload.find("data");
    if (data == frame.payload.end() || !data->is_object()) return std::nullopt;
    auto type = data->find("type");
    if (type == data->end() || !type->is_string() || type->get<std::string>() != "INSERT")
        return std::nullopt;
    auto record = data->find("record");
    if (record == data->end() || !record->is_object()) return std::nullopt;
    return *record;
}

std::string phx_join(std::string_view topic, std::string_view ref, const json& payload) {
    json j{{"event", "phx_join"},
           {"join_ref", ref},
           {"payload", payload},
           {"ref", ref},
           {"topic", topic}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string phx_leave(std::string_view topic, std::string_view ref) {
    json j{{"event", "phx_leave"}, {"payload", json::object()}, {"ref", ref}, {"topic", topic}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string phx_heartbeat(std::uint64_t ref) {
    json j{{"event", "heartbeat"},
           {"payload", json::object()},
           {"ref", std::to_string(ref)},
           {"topic", "phoenix"}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json phx_insert_config(std::string_view table, const std::vector<std::string>& filters) {
    return phx_changes_config("INSERT", table, filters);
}

std::string phx_join_message(const PhxSubscription& sub) {
    return phx_join(sub.topic, "1", phx_changes_config(sub.event, sub.table, sub.filters));
}

json phx_changes_config(std::string_view event, std::string_view table,
                        const std::vector<std::string>& filters) {
    json changes = json::array();
    for (const auto& f : filters)
        changes.push_back(
            {{"event", event}, {"filter", f}, {"schema", "public"}, {"table", table}});
    return {{"config",
             {{"broadcast", {{"ack", false}, {"self", false}}},
              {"postgres_changes", std::move(changes)},
              {"presence", {{"key", ""}}}}}};
}

// ---- blocking channel connections ----------------------------------------------------

namespace {

// A realtime socket driven by an event loop of its own, seen through the
// blocking interface: a reader coroutine queues the incoming frames; sends
// wait for their completion.
class ThreadedRealtimeSocket final : public PhxSocket {
public:
    ThreadedRealtimeSocket() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~ThreadedRealtimeSocket() override {
        asio::post(io_, [this] {
            if (sock_) sock_->close();
        });
        work_.reset();
        io_.stop();
        runner_.join();
    }

    std::optional<PhxConnectError> open(const std::string& url, std::chrono::seconds timeout,
                                        std::size_t max_message) {
        std::promise<std::expected<RealtimeSocket, RealtimeError>> p;
        auto f = p.get_future();
        RealtimeOptions opts;
        opts.connect_timeout = timeout;
        opts.max_message = max_message;
        asio::co_spawn(
            io_,
            [&p, url, opts]() -> asio::awaitable<void> {
                p.set_value(co_await RealtimeSocket::connect(url, opts));
            },
            asio::detached);
        auto r = f.get();
        if (!r)
            return PhxConnectError{r.error().kind == RealtimeError::Kind::Timeout,
                                   r.error().message};
        asio::post(io_, [this, s = std::make_shared<RealtimeSocket>(std::move(*r))] {
            sock_ = s;
            asio::co_spawn(io_, read_loop(s), asio::detached);
        });
        return std::nullopt;
    }

    std::optional<std::string> send_text(std::string_view text) override {
        std::promise<std::optional<std::string>> p;
        auto f = p.get_future();
        asio::co_spawn(
            io_,
            [this, &p, t = std::string(text)]() -> asio::awaitable<void> {
                if (!sock_) {
                    p.set_value("连接未就绪");
                    co_return;
                }
                auto r = co_await sock_->send_text(t);
                p.set_value(r ? std::nullopt : std::optional<std::string>(r.error().message));
            },
            asio::detached);
        return f.get();
    }

    std::optional<PhxIncoming> read(std::chrono::milliseconds wait) override {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait, [&] { return !frames_.empty(); })) return std::nullopt;
        auto f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }

private:
    asio::awaitable<void> read_loop(std::shared_ptr<RealtimeSocket> s) {
        for (;;) {
            auto r = co_await s->read();
            PhxIncoming f;
            if (r) {
                f.kind = r->kind == RealtimeFrame::Kind::Text ? PhxIncoming::Kind::Text
                                                              : PhxIncoming::Kind::Other;
                f.data = std::move(r->data);
            } else if (r.error().kind == RealtimeError::Kind::Closed) {
                f.kind = PhxIncoming::Kind::Closed;
            } else {
                f.kind = PhxIncoming::Kind::Error;
                f.data = r.error().message;
            }
            const bool last = !r;
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(f));
            }
            cv_.notify_one();
            if (last) co_return;
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<RealtimeSocket> sock_;  // used on io_'s thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PhxIncoming> frames_;  // guarded by mutex_
    std::thread runner_;              // last: starts after the members above
};

constexpr std::chrono::milliseconds kJoinReadSlice{20};

const json* member(const json& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

bool string_is(const json* v, std::string_view text) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

PhxConnector realtime_connector(std::size_t max_message) {
    return [max_message](const std::string& url, std::chrono::seconds timeout)
               -> std::expected<std::unique_ptr<PhxSocket>, PhxConnectError> {
        auto sock = std::make_unique<ThreadedRealtimeSocket>();
        if (auto err = sock->open(url, timeout, max_message)) return std::unexpected(*err);
        return sock;
    };
}

PhxJoinResult phx_await_join(PhxSocket& sock, const Clock& clock, std::chrono::nanoseconds timeout,
                             std::stop_token stop) {
    using Kind = PhxJoinResult::Kind;
    const auto deadline = clock.mono() + timeout;
    // Bounded by the deadline on the clock (and by the stop request).
    for (;;) {
        if (stop.stop_requested()) return {Kind::Stopped, nullptr, {}};
        if (clock.mono() >= deadline) return {Kind::Timeout, nullptr, {}};
        auto frame = sock.read(kJoinReadSlice);
        if (!frame) continue;
        if (frame->kind == PhxIncoming::Kind::Closed) return {Kind::Closed, nullptr, {}};
        if (frame->kind == PhxIncoming::Kind::Error)
            return {Kind::ReadError, nullptr, std::move(frame->data)};
        if (frame->kind != PhxIncoming::Kind::Text) continue;
        auto v = rec::parse_json_or_discarded(frame->data);
        if (v.is_discarded() || !string_is(member(v, "event"), "phx_reply")) continue;
        const json* payload = member(v, "payload");
        const bool ok = payload != nullptr && string_is(member(*payload, "status"), "ok");
        return {ok ? Kind::Joined : Kind::Refused, std::move(v), {}};
    }
}

PhxEvent phx_next(PhxSocket& sock, std::chrono::milliseconds wait, std::string_view topic) {
    using Kind = PhxEvent::Kind;
    auto frame = sock.read(wait);
    if (!frame) return {Kind::Quiet, nullptr, {}};
    if (frame->kind == PhxIncoming::Kind::Closed) return {Kind::Closed, nullptr, {}};
    if (frame->kind == PhxIncoming::Kind::Error)
        return {Kind::ReadError, nullptr, std::move(frame->data)};
    if (frame->kind != PhxIncoming::Kind::Text) return {Kind::Ignored, nullptr, {}};
    auto v = rec::parse_json_or_discarded(frame->data);
    if (v.is_discarded()) return {Kind::Ignored, nullptr, {}};
    const json* event = member(v, "event");
    if (string_is(event, "postgres_changes")) {
        const json* payload = member(v, "payload");
        const json* data = payload != nullptr ? member(*payload, "data") : nullptr;
        const json* record = data != nullptr ? member(*data, "record") : nullptr;
        if (record == nullptr) return {Kind::Ignored, nullptr, {}};
        return {Kind::Record, *record, {}};
    }
    // The server gave up the channel: without it the connection would only
    // carry heartbeats from now on.
    if ((string_is(event, "phx_close") || string_is(event, "phx_error")) &&
        string_is(member(v, "topic"), topic))
        return {Kind::ChannelClosed, nullptr, {}};
    return {Kind::Ignored, nullptr, {}};
}

}  // namespace plenwarth::cloud
