/*
 * Runs the WebSocket server as coroutines on an io_context, with a separate thread pool for calls
 * that may block. launch() spawns serve(), which binds the port (or tries to take it over), then
 * accepts sockets and spawns handle_connection() for each on a strand of its own. That coroutine
 * upgrades the socket, builds a Conn shared with a writer, an event pump and an idle watch, and
 * then reads requests until an error or a limit ends it. Answers and events meet in the Conn's
 * outbound channel, which one writer drains. When serve() returns, its completion handler stops
 * the io_context and with it the connections.
 */
#include "localapi/ws.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "localapi/dispatch.hpp"
#include "localapi/probe.hpp"
#include "localapi/scale_actions.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an operation's error arrives as the first tuple element instead of being thrown,
// so each co_await below has to look at its error code or drop it on purpose.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Channel = asio::experimental::concurrent_channel<void(error_code, OutboundFrame)>;

// The error's kind, system code and message, as the server's log lines show it.
std::string debug_text(const error_code& ec) {
    return fmt::format("{} (category {}, code {}): {}", ec.category().name(), ec.category().name(),
                       ec.value(), ec.message());
}

std::string endpoint_text(const tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Gives Some("websocket") for a present value and None for a missing one, so a log line can tell
// an absent header from an empty one, which reads Some("").
std::string some_or_none(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Lets code outside the connection's coroutines queue frames for its page. It shares ownership of
// the channel, so a sender kept after the Conn is gone still points at a live object. The channel
// type is the concurrent one because calls may come from pool threads.
class ChannelSender final : public OutboundSender {
public:
    explicit ChannelSender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    bool try_send(OutboundFrame frame) override {
        // Does not wait: false means the queue is full or closed, and the frame is not queued. The
        // reader and the event pump use async_send instead and wait for room.
        return ch_->try_send(error_code{}, std::move(frame));
    }
    bool closed() const override { return !ch_->is_open(); }

private:
    std::shared_ptr<Channel> ch_;
};

}  // namespace

struct WsServer::Impl {
    Impl(std::shared_ptr<HubState> s, WsServerOptions o)
        : state(std::move(s)), opts(o), blocking(std::max<std::size_t>(1, o.blocking_threads)) {}

    std::shared_ptr<HubState> state;
    WsServerOptions opts;
    // Declared before the pool, so it is destroyed after it. Suspended coroutine frames live until
    // the io_context goes, and pool jobs hold references into those frames.
    asio::io_context io;
    asio::thread_pool blocking;
    std::vector<std::thread> threads;
    // Raised by the accept loop and lowered by the guard in handle_connection(), so a connection
    // still in its handshake counts too.
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable cv;
    // Not cleared when the server ends, so wait_bound() still returns the port of a server that
    // has run and finished.
    std::optional<std::uint16_t> bound;  // guarded by mutex
    bool finished = false;               // guarded by mutex

    void mark_bound(std::uint16_t port) {
        std::lock_guard lock(mutex);
        bound = port;
        cv.notify_all();
    }
    void mark_finished() {
        std::lock_guard lock(mutex);
        finished = true;
        cv.notify_all();
    }

    // Runs `f` on the blocking pool; awaiting the result resumes the caller on
    // its own executor. (Not a coroutine itself, and callers pass named
    // function objects: g++ 12 destroys class-type temporaries of a co_await
    // expression twice.)
    template <class F>
    auto run_blocking(F f) {
        using R = decltype(f());
        // An exception thrown by `f` on the pool is rethrown at the caller's co_await. Callers
        // either catch it there or catch inside the function object they pass.
        return asio::co_spawn(
            blocking, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
            asio::use_awaitable);
    }
};

namespace {

using Impl = WsServer::Impl;

// The state of one upgraded connection, owned jointly by its reader, writer, event pump and idle
// watch. All four run on the strand of `ws`, so the plain flags need no lock, and code on other
// threads must post to that strand before touching them.
struct Conn {
    Conn(websocket::stream<beast::tcp_stream> s, std::shared_ptr<HubState> st)
        : ws(std::move(s)),
          state(std::move(st)),
          outbound(std::make_shared<Channel>(ws.get_executor(), kWsOutboundCapacity)),
          wake(ws.get_executor()),
          idle(ws.get_executor()) {
        resources.outbound = std::make_shared<ChannelSender>(outbound);
    }
    // Stays the first member: the channel and both timers are built from its executor, and members
    // are initialized in the order of declaration.
    websocket::stream<beast::tcp_stream> ws;
    std::shared_ptr<HubState> state;
    std::shared_ptr<Channel> outbound;
    asio::steady_timer wake;  // the event pump waits on it; cancel() wakes it
    // The limit on a page that has not passed a token check: one timer armed
    // per idle period, not per frame.
    asio::steady_timer idle;
    std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
    bool idle_closed = false;
    // Empty until handle_connection() subscribes, which has to happen before event_pump() is
    // spawned, since the pump dereferences it without a check.
    std::optional<BroadcastReceiver<HubEvent>> events;
    ConnectionResources resources;
    std::optional<std::string> origin;
    bool dispatching = false;     // a request is in work on the pool: events wait
    bool events_waiting = false;  // the bus has woken the pump since it last found nothing
    bool done = false;
    bool authenticated = false;
};

// Ends the TCP connection without a WebSocket close frame. Its effect on the other coroutines is
// that a pending read or write completes with an error, which is how the pump and the idle watch
// end the reader. Errors are ignored, so closing twice does no harm.
void close_socket(Conn& c) {
    error_code ignored;
    beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

// The one place that writes messages after the upgrade. Beast allows a single write at a time per
// stream, so answers and events go through the channel rather than to the socket directly.
asio::awaitable<void> connection_writer(std::shared_ptr<Conn> c) {
    for (;;) {
        // (Bound in two steps: g++ 12 destroys a structured binding of a
        // co_await result twice when it holds a class type.)
        auto received = co_await c->outbound->async_receive(use_tuple);
        auto& [ec, frame] = received;
        if (ec) break;
        // Sets the type of the next message. No other coroutine writes, so the setting cannot
        // change between this line and the write.
        c->ws.text(!frame.binary);
        auto [wec, n] = co_await c->ws.async_write(asio::buffer(frame.payload), use_tuple);
        (void)n;
        if (wec) break;
    }
    // After a failed write nobody drains the queue any more. Closing it makes a waiting or later
    // async_send fail, so the reader and the pump notice instead of waiting for room that never
    // comes.
    c->outbound->close();
}

// Moves events from the bus to the outbound queue until the connection is done. It holds back
// while a request is on the pool, so events published during that request follow its answer. When
// the 64-frame queue is full it waits in async_send; if the bus overtakes it meanwhile, try_recv
// reports Lagged and the skipped events are not sent.
asio::awaitable<void> event_pump(std::shared_ptr<Conn> c) {
    while (!c->done) {
        while (!c->dispatching && !c->done) {
            auto r = c->events->try_recv();
            if (r.kind == BroadcastRecv<HubEvent>::Kind::Lagged)
                continue;  // resume at the oldest kept
            if (r.kind != BroadcastRecv<HubEvent>::Kind::Value) {
                // Cleared only when the bus is found empty. If the loop stops because a request
                // started, the flag stays set, and the reader uses it to wake the pump after the
                // answer.
                c->events_waiting = false;
                break;
            }
            OutboundFrame out{false, r.value->to_text()};
            auto [ec] = co_await c->outbound->async_send(error_code{}, std::move(out), use_tuple);
            if (ec) {
                // The writer has ended: end the connection.
                c->done = true;
                close_socket(*c);
            }
        }
        if (c->done) break;
        // The timer serves as a condition variable: it is set to a time that never comes and ends
        // by cancel(). No wake-up is lost between the last try_recv and this wait, because the
        // waker posts to the same strand and cannot run before the pump suspends here.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
    }
}

// Records the page's Origin and a one-line summary of the request head.
void handshake_hook(const http::request<http::string_body>& req, std::optional<std::string>& origin,
                    std::string& summary) {
    std::optional<std::string> origin_header;
    if (auto it = req.find(http::field::origin); it != req.end()) {
        std::string value(it->value());
        origin_header = value;
        bool visible = true;
        // Accepts bytes 0x20 to 0x7e and the tab. An Origin holding, say, byte 0xe9 still shows up
        // in the log summary, but `origin` stays empty and the dispatcher is given no Origin.
        for (unsigned char ch : value)
            visible = visible && ((ch >= 0x20 && ch <= 0x7e) || ch == '\t');
        if (visible) origin = value;
    }
    std::optional<std::string> upgrade;
    if (auto it = req.find(http::field::upgrade); it != req.end())
        upgrade = std::string(it->value());
    summary =
        fmt::format("method={} uri={} upgrade={} origin={}", std::string(req.method_string()),
                    std::string(req.target()), some_or_none(upgrade), some_or_none(origin_header));
}

// The handshake's time limit. The idle limit is the connection's own
// (idle_watch): the WebSocket layer would re-arm its timer on every read.
websocket::stream_base::timeout ws_limits(const Impl& impl) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = impl.opts.handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    return limits;
}

// Closes a connection that has not passed a token check after `limit` without
// a frame from the page; ends once it has, or when the connection ends.
asio::awaitable<void> idle_watch(std::shared_ptr<Conn> c, std::chrono::milliseconds limit) {
    // A frame does not touch the timer, it only moves `last_frame`. With a limit of 300 s and a
    // frame at 200 s, the timer fires at 300 s, the loop computes a new deadline of 500 s and
    // sleeps again. Pings are handled inside the WebSocket read and do not move `last_frame`.
    while (!c->done && !c->authenticated) {
        const auto deadline = c->last_frame + limit;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Set before the socket is closed, so that the reader can report its aborted read as a
            // timeout rather than as an ordinary end.
            c->idle_closed = true;
            close_socket(*c);
            break;
        }
        c->idle.expires_at(deadline);
        co_await c->idle.async_wait(use_tuple);
    }
}

struct Handshaken {
    websocket::stream<beast::tcp_stream> ws;
    std::optional<std::string> origin;
};

// Reads the request head (bounded in size and time), records the Origin and
// upgrades; nothing when that failed (logged here). Its buffers and the
// request head end with it, not with the connection.
asio::awaitable<std::optional<Handshaken>> handshake(tcp::socket socket,
                                                     const std::string& peer_text,
                                                     const std::shared_ptr<HubState>& state,
                                                     Impl& impl) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Head and body are limited separately, to 16 KiB and 64 KiB. Passing either makes the read
    // below fail like any other read error.
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(impl.opts.handshake_timeout);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)rn;
    std::optional<std::string> origin;
    std::string summary;
    // Checked before the read error is: the head can be complete although the read failed, for
    // example while waiting for a body. The summary then shows that a real request came in.
    if (parser.is_header_done()) handshake_hook(parser.get(), origin, summary);
    // Logs a failed handshake; true when a request head was read, which is
    // also worth a diagnostic warning (a bare TCP probe is not).
    auto handshake_failed = [&](const std::string& why) {
        if (summary.empty()) {
            spdlog::info(
                "WS 连接未发任何请求即断开（{}）: {}——裸 TCP 连接，非 WebSocket "
                "客户端（多为端口探测/连通性检查）",
                peer_text, why);
            return false;
        }
        spdlog::warn("WS 握手失败（{}，收到请求：{}）: {}", peer_text, summary, why);
        return true;
    };
    auto report_handshake = [state]() {
        diag_report::record_from_state(
            state, DiagEventInput::warning("ws", "WS_HANDSHAKE_FAILED",
                                           "WS 握手失败（请求不符合 WebSocket 升级要求）"));
        return true;
    };
    // Covers a closed socket, a timeout, a malformed head and an exceeded limit. The diagnostic
    // record is written on the blocking pool, to keep that work off the network threads.
    if (rec) {
        if (handshake_failed(rec.message())) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }
    auto req = parser.release();
    if (!websocket::is_upgrade(req)) {
        // No HTTP reply: the connection is closed.
        const bool report = handshake_failed("not a WebSocket upgrade request");
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (report) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }

    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // A message larger than 64 MiB (67,108,864 bytes) makes the read fail, which ends the
    // connection.
    ws.read_message_max(kWsMaxMessage);
    ws.write_buffer_bytes(128 * 1024);
    // Sends each message as one WebSocket frame instead of splitting it at the write buffer's
    // size.
    ws.auto_fragment(false);
    ws.set_option(ws_limits(impl));
    // Switches off the deadline set for reading the request head. From here the stream's own
    // limits apply, so async_accept gets a fresh handshake timeout, and a deadline left armed
    // would cut off the open connection later.
    beast::get_lowest_layer(ws).expires_never();
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) {
        if (handshake_failed(aec.message())) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }
    spdlog::info("WS 握手成功（{}）", peer_text);
    co_return Handshaken{std::move(ws), std::move(origin)};
}

// Runs one connection from handshake to clean-up and is its only reader. Returns an error worth
// logging, or an empty code after a failed handshake (already logged) or an ordinary end. `impl`
// is held by reference, so it must outlive this coroutine's frame.
asio::awaitable<error_code> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                              std::shared_ptr<HubState> state, Impl& impl) {
    // A guard rather than a line at the end, so the place is given back on every way out: an early
    // return, an exception, or the frame being destroyed with the io_context.
    struct CountGuard {
        std::atomic<std::size_t>& n;
        ~CountGuard() { --n; }
    } guard{impl.connections};
    const std::string peer_text = endpoint_text(peer);
    std::optional<Handshaken> hs = co_await handshake(std::move(socket), peer_text, state, impl);
    if (!hs) co_return error_code{};

    auto c = std::make_shared<Conn>(std::move(hs->ws), state);
    c->origin = std::move(hs->origin);
    // Drops the moved-from stream and its leftovers now, since this frame lives as long as the
    // connection.
    hs.reset();
    c->events.emplace(state->events.subscribe());
    {
        // Weak, because the Conn owns the receiver that is given this waker: a strong pointer
        // stored there would keep the Conn alive for good.
        std::weak_ptr<Conn> weak = c;
        auto ex = c->ws.get_executor();
        c->events->set_waker([weak, ex] {
            // The bus may call the waker on the publisher's thread, while the flag and the timer
            // belong to the strand, so the work is posted there.
            asio::post(ex, [weak] {
                if (auto conn = weak.lock()) {
                    conn->events_waiting = true;
                    conn->wake.cancel();
                }
            });
        });
    }
    asio::co_spawn(c->ws.get_executor(), connection_writer(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), event_pump(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), idle_watch(c, impl.opts.unauthenticated_idle),
                   asio::detached);

    error_code kept;
    for (;;) {
        // A fresh buffer per frame: an idle connection holds none.
        beast::flat_buffer frame;
        auto [ec, n] = co_await c->ws.async_read(frame, use_tuple);
        (void)n;
        if (ec) {
            // Decides what the accept loop logs. An idle close becomes a timeout; a normal
            // WebSocket close, an end of stream and an aborted read leave `kept` empty and produce
            // no warning; other errors, such as a reset or an oversized message, are passed on.
            if (c->idle_closed)
                kept = beast::error::timeout;
            else if (ec != websocket::error::closed && ec != asio::error::eof &&
                     ec != asio::error::operation_aborted)
                kept = ec;
            break;
        }
        c->last_frame = std::chrono::steady_clock::now();
        if (!c->ws.got_text()) continue;  // binary frames are never answered
        if (c->done) break;
        // A view into `frame`, not a copy. The buffer has to stay alive until both dispatch steps
        // are over, which it does as a local of this loop round.
        const std::string_view text(static_cast<const char*>(frame.data().data()), frame.size());
        const std::optional<std::string>& origin_now = c->origin;
        DispatchInfo info;
        // What never blocks runs here, on the connection's strand; the rest
        // (roster writes, handlers that may block) on the blocking pool.
        DispatchStart started;
        try {
            started = dispatch_start(state, text, c->resources, origin_now, &info);
        } catch (const std::exception& e) {
            // The id is empty here because the exception may have come before the request, and
            // with it its id, was parsed.
            started.answer = Response::err("", ErrorCode::Internal, e.what());
        }
        std::string reply;
        if (started.answer) {
            reply = started.answer->to_text();
        } else {
            // Holds the event pump back until the answer is queued.
            c->dispatching = true;
            // The job uses this frame's locals by reference. They stay valid because the coroutine
            // is suspended until the result arrives, and at shutdown the pool is joined before the
            // io_context destroys its frames.
            Response r = co_await impl.run_blocking([&]() -> Response {
                try {
                    return dispatch_finish(state, started, c->resources, origin_now, &info);
                } catch (const std::exception& e) {
                    return Response::err(started.request.id, ErrorCode::Internal, e.what());
                }
            });
            reply = r.to_text();
        }
        OutboundFrame out{false, std::move(reply)};
        // Waits when 64 frames are already queued. No further message is read meanwhile, so a page
        // that does not take its answers slows its own requests down.
        auto [sec] = co_await c->outbound->async_send(error_code{}, std::move(out), use_tuple);
        // Cleared after the answer has entered the queue, not before: otherwise an event caused by
        // the request could reach the page ahead of the answer.
        c->dispatching = false;
        if (c->events_waiting) c->wake.cancel();  // events that came in meanwhile
        if (sec) break;
        if (info.authorized && !c->authenticated) {
            // Set before the timer is cancelled, so that the woken idle_watch() finds the flag and
            // ends instead of arming another period. From here no idle limit applies to the
            // connection.
            c->authenticated = true;
            c->idle.cancel();
        }
    }

    // Set before the cancels below: the pump and the idle watch check it when they wake, and would
    // otherwise go back to waiting.
    c->done = true;
    // The last release of a scale closes it under the engine's lock, which an
    // opening scale can hold for a while: not on a network thread.
    if (auto held = c->resources.scale_streams->get(); !held.empty()) {
        state->tasks.spawn([state, held = std::move(held)] {
            for (const auto& id : held) scale_stream_release(*state, id);
        });
    }
    if (auto sid = c->resources.play_session_id->get())
        state->dezizidado_handle->play_cancel_session(*sid);
    c->outbound->close();
    c->wake.cancel();
    c->idle.cancel();
    close_socket(*c);
    co_return kept;
}

// Returns an empty code when the acceptor is listening. On failure the acceptor is closed again,
// so a half-configured one is not left holding a handle.
error_code bind_listener(tcp::acceptor& acc, const tcp::endpoint& ep) {
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) return ec;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acc.close(ignored);
    }
    return ec;
}

// Asks an older build that holds the port to close, then retries the bind until it works or the
// rounds run out. Returns the listening acceptor, or nothing when the owner is unknown, of another
// kind or without a pid.
asio::awaitable<std::optional<tcp::acceptor>> attempt_legacy_takeover(
    Impl& impl, std::optional<PortOwnerInfo> owner, asio::ip::address addr) {
    if (!owner || owner->kind != PortOwnerKind::OwnLegacy || !owner->pid) co_return std::nullopt;
    const std::uint32_t pid = *owner->pid;
    bool sent = false;
    try {
        auto job = [pid, close = impl.opts.request_close] {
            return close ? close(pid) : request_graceful_close(pid);
        };
        // The result goes into the log but does not decide anything: the rounds below run even if
        // the request failed, since the port may come free anyway.
        sent = co_await impl.run_blocking(std::move(job));
    } catch (const std::exception&) {
        sent = false;
    }
    spdlog::info(
        "端口被自家旧版 Hub 占用（pid={}），已发优雅关闭信号（sent={}），等端口空闲后接管…", pid,
        sent);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // With the defaults, 20 rounds of 500 ms give the old process about 10 s. Each round pauses
    // first and uses a new acceptor; any bind error counts as not free yet.
    for (int i = 0; i < impl.opts.takeover_rounds; ++i) {
        timer.expires_after(impl.opts.takeover_pause);
        co_await timer.async_wait(use_tuple);
        tcp::acceptor acc(ex);
        const std::uint16_t port = impl.opts.port ? *impl.opts.port : ws_port();
        if (!bind_listener(acc, tcp::endpoint(addr, port))) {
            impl.state->set_port_takeover(owner);
            spdlog::info("端口接管成功：旧版 Hub 已退出，本实例已接管打印服务");
            co_return std::optional<tcp::acceptor>(std::move(acc));
        }
    }
    spdlog::warn("优雅关闭后 10 秒内端口仍未空闲，接管未成（UI 提供一键强制接管）");
    co_return std::nullopt;
}

// Binds, sets the station's WebSocket status and accepts until an error. An occupied port is
// examined first: a peer that answers as a Hub is left alone, any other owner is looked up and may
// be taken over. Returning from here ends the whole server through the handler in launch().
asio::awaitable<error_code> serve(Impl& impl) {
    HubState& state = *impl.state;
    set_diag(state.config.read([](const HubConfig& c) { return c.hub.debug_logging; }));
    const auto addr = impl.opts.lan_mode ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v4::loopback());
    const std::uint16_t port = impl.opts.port ? *impl.opts.port : ws_port();
    auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::acceptor> acc{tcp::acceptor(ex)};
    error_code ec = bind_listener(*acc, tcp::endpoint(addr, port));
    // Only an occupied port is worth probing. Any other bind error ends the start at once.
    if (ec && ec != asio::error::address_in_use) {
        state.set_ws_status(WsStatus::Failed);
        spdlog::error("WebSocket 绑定失败: {}", debug_text(ec));
        co_return ec;
    }
    if (ec) {
        const std::string url = "ws://127.0.0.1:" + std::to_string(port);
        PeerProbe probe;
        try {
            auto job = [url] { return probe_peer_detailed_on(url, ProbePolicy{}); };
            probe = co_await impl.run_blocking(std::move(job));
        } catch (const std::exception&) {
            // A probe that throws counts as uncertain, so the code goes on to look up the owner as
            // it does for a peer that is not a Hub.
            probe = PeerProbe{PeerProbe::Kind::Uncertain, ProbeReason::ResponseTimeout, {}, {}};
        }
        const bool station = probe.kind == PeerProbe::Kind::Hub;
        state.set_ws_status(station ? WsStatus::PortInUseOwn : WsStatus::PortInUseOther);
        std::optional<PortOwnerInfo> owner;
        std::string kind_text = "own_verified_not_probed";
        if (!station) {
            PortOwnerInfo found;
            try {
                auto job = [port, lookup = impl.opts.lookup_owner] {
                    return lookup ? lookup(port) : lookup_port_owner(port);
                };
                found = co_await impl.run_blocking(std::move(job));
            } catch (const std::exception&) {
                found = PortOwnerInfo{};
            }
            kind_text = std::string(to_string(found.kind));
            state.set_port_owner(found);
            owner = found;
        }
        // For a verified Hub `owner` is still empty, so this returns nothing straight away and the
        // running instance keeps the port.
        acc = co_await attempt_legacy_takeover(impl, owner, addr);
        if (!acc) {
            const std::string pid =
                owner && owner->pid ? fmt::format("Some({})", *owner->pid) : "None";
            const std::string name = owner ? some_or_none(owner->name) : "None";
            spdlog::error(
                "WebSocket 端口 {} "
                "已被占用（{}），本实例打印服务未启动，ws_status={}，端口属主定性：kind={} pid={} "
                "exe_name={}",
                port,
                station ? "另一个 Plenwarth 正在运行（可能是开机自启的那个，或旧版本没退干净）"
                        : "被其他程序占用",
                to_string(state.ws_status()), kind_text, pid, name);
            co_return ec;
        }
    }
    state.set_ws_status(WsStatus::Running);
    // Read back from the socket because the configured port may be 0, in which case the system has
    // picked one.
    const std::uint16_t bound_port = acc->local_endpoint().port();
    spdlog::info("WebSocket 服务已监听 {}:{}", addr.to_string(), bound_port);
    impl.mark_bound(bound_port);

    for (;;) {
        // Each socket is accepted onto a new strand, which becomes the executor of its stream,
        // timers and coroutines. Connections run in parallel on the network threads, while the
        // parts of one connection never overlap there.
        auto strand = asio::make_strand(impl.io);
        auto accepted = co_await acc->async_accept(strand, use_tuple);
        auto& [aec, socket] = accepted;
        if (aec) {
            if (impl.stopping) co_return aec;
            // The service is down from here on: the status must not read "running".
            state.set_ws_status(WsStatus::Failed);
            co_return aec;
        }
        // This loop is the only place that raises the count, so the check and the increment cannot
        // race past the cap. With a cap of 256, connection 257 is closed before any byte is read,
        // and it gets no HTTP reply.
        if (impl.connections.load() >= impl.opts.max_connections) {
            spdlog::warn("WS 连接数已达上限 {}，拒绝新连接", impl.opts.max_connections);
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++impl.connections;
        error_code pec;
        tcp::endpoint peer = socket.remote_endpoint(pec);
        // Answers and events are small frames written as soon as they exist;
        // without this an event written right after an answer waits for the
        // page's delayed acknowledgement (tens of milliseconds).
        socket.set_option(tcp::no_delay(true), pec);
        asio::co_spawn(strand, handle_connection(std::move(socket), peer, impl.state, impl),
                       [peer](std::exception_ptr e, error_code result) {
                           // Receives exceptions that escaped the connection as well as its
                           // returned error. Both are logged and go no further, so one failing
                           // connection does not end the server.
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   spdlog::warn("WS 连接处理结束（{}）: {}", endpoint_text(peer),
                                                ex.what());
                               }
                           } else if (result) {
                               spdlog::warn("WS 连接处理结束（{}）: {}", endpoint_text(peer),
                                            result.message());
                           }
                       });
    }
}

// Queues serve() without running it; nothing happens until a thread calls run() on the io_context.
// `impl` is captured by reference and must stay alive until those threads have ended.
void launch(Impl& impl) {
    asio::co_spawn(impl.io, serve(impl), [&impl](std::exception_ptr e, error_code ec) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("WebSocket 服务退出: {}", ex.what());
            }
        } else if (ec && !impl.stopping) {
            spdlog::error("WebSocket 服务退出: {}", debug_text(ec));
        }
        impl.mark_finished();
        impl.io.stop();  // ends every connection task that still runs
    });
}

}  // namespace

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsServer> WsServer::start(std::shared_ptr<HubState> state,
                                          WsServerOptions options) {
    auto impl = std::make_unique<Impl>(std::move(state), options);
    spdlog::info("WebSocket 服务线程启动");
    // Has to come before the threads start: run() returns at once on an io_context that has no
    // work.
    launch(*impl);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i)
        impl->threads.emplace_back([io = &impl->io] { io->run(); });
    return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

WsServer::~WsServer() { stop(); }

std::optional<std::uint16_t> WsServer::wait_bound(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Waiting for `finished` as well lets a failed bind return right away instead of using up the
    // timeout.
    impl_->cv.wait_for(lock, timeout, [&] { return impl_->bound || impl_->finished; });
    return impl_->bound;
}

bool WsServer::finished() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->finished;
}

// Does nothing on a second call, because the thread list is empty by then, so the destructor may
// follow an explicit stop. Must not be called from one of the server's own threads, which would
// have to join itself.
void WsServer::stop() {
    if (!impl_ || impl_->threads.empty()) return;
    // Set before the io_context stops, so that an error serve() returns during shutdown is not
    // logged as a failure.
    impl_->stopping = true;
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Requests in work finish before the connection frames go away with the io_context.
    impl_->blocking.join();
}

// Pauses before each try, so even a free port costs 500 ms. It returns the same way when the port
// never came free, so the caller's own bind has to show the outcome.
void wait_loopback_port_free(std::uint16_t port) {
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        asio::io_context io;
        tcp::acceptor acc(io);
        if (!bind_listener(acc, tcp::endpoint(asio::ip::address_v4::loopback(), port))) break;
    }
}

void spawn_ws_serve(std::shared_ptr<HubState> state, bool lan_mode) {
    WsServerOptions options;
    options.lan_mode = lan_mode;
    // The thread owns the Impl and keeps it alive until serve() has ended. No handle is returned,
    // so the caller cannot stop or join this server.
    std::thread([state = std::move(state), options] {
        auto impl = std::make_unique<WsServer::Impl>(state, options);
        spdlog::info("WebSocket 服务线程启动");
        launch(*impl);
        std::vector<std::thread> extra;
        // Starts at 1 because this thread runs the io_context itself: with the default of 2
        // network threads, one extra is created.
        for (std::size_t i = 1; i < options.io_threads; ++i)
            extra.emplace_back([io = &impl->io] { io->run(); });
        impl->io.run();
        // Network threads first, then the pool, and the Impl goes last: until both are joined,
        // their work may still refer to it.
        for (auto& t : extra) t.join();
        impl->blocking.join();
    }).detach();
}

}  // namespace plenwarth
