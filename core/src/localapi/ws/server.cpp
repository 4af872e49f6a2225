#include "localapi/ws.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/debug_quote.hpp"
#include "base/elastic_pool.hpp"
#include "base/listener_life.hpp"
#include "base/panic.hpp"
#include "localapi/dispatch.hpp"
#include "localapi/origin.hpp"
#include "localapi/probe.hpp"
#include "localapi/scale_actions.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/handle.hpp"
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

// Every coroutine here runs on a strand of the server's io_context (the
// accept loop's or a connection's), and its I/O objects are bound to that
// strand: the executor stays concrete from one await to the next, with no
// type-erased executor copied per operation.
using Strand = asio::strand<asio::io_context::executor_type>;
template <class T>
using Task = asio::awaitable<T, Strand>;
constexpr asio::use_awaitable_t<Strand> use_strand;
constexpr auto use_tuple = asio::as_tuple(use_strand);
using Socket = asio::basic_stream_socket<tcp, Strand>;
using HttpStream = beast::basic_stream<tcp, Strand>;
using WsStream = websocket::stream<Socket>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;
using Channel =
    asio::experimental::basic_concurrent_channel<Strand, asio::experimental::channel_traits<>,
                                                 void(error_code, OutboundFrame)>;

// Bytes asked of the socket per read while a message comes in.
constexpr std::size_t kReadChunk = 64u << 10;
// A connection keeps its read buffer and its answer buffer from one request
// to the next up to this capacity (requests pages send all the time, and
// their answers, fit); a larger one, grown by a large message or answer, is
// given back once that message is answered.
constexpr std::size_t kKeptBuffer = 16u << 10;

// The error's kind, system code and message, as the server's log lines show it.
std::string debug_text(const error_code& ec) {
    return fmt::format("{} (category {}, code {}): {}", ec.category().name(), ec.category().name(),
                       ec.value(), ec.message());
}

std::string endpoint_text(const tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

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
LogRate& connection_end_lines() {
    static LogRate r("WS 连接处理结束");
    return r;
}
LogRate& cap_lines() {
    static LogRate r("WS 连接数已达上限");
    return r;
}
// Diagnostic events of failed handshakes: a flood of bad requests must not
// push the station's real events out of the capped queue.
LogRate& handshake_reports() {
    static LogRate r("WS_HANDSHAKE_FAILED 诊断事件", 20, std::chrono::minutes(10));
    return r;
}

// The outbound queue as work off the connection's threads sees it. The
// writer counts every frame it takes, so a sender that found the queue full
// waits for that instead of polling.
class ChannelSender final : public OutboundSender {
public:
    explicit ChannelSender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    // Set once, before the sender is handed out: wakes the connection's
    // writer (from any thread) after a frame was queued.
    void set_waker(std::function<void()> wake) { wake_ = std::move(wake); }
    // The channel moves the frame out only when it takes it.
    bool try_send(OutboundFrame& frame) override {
        if (!ch_->try_send(error_code{}, std::move(frame))) return false;
        if (wake_) wake_();
        return true;
    }
    bool closed() const override { return !ch_->is_open(); }
    std::uint64_t taken() const override {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    void wait_taken(std::uint64_t since, std::chrono::milliseconds max) const override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, max, [&] { return taken_ != since || ended_; });
    }
    // The writer took a frame.
    void note_taken() {
        {
            std::lock_guard lock(mutex_);
            ++taken_;
        }
        cv_.notify_all();
    }
    // The queue is closed for good.
    void note_ended() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }

private:
    std::shared_ptr<Channel> ch_;
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t taken_ = 0;  // guarded by mutex_
    bool ended_ = false;       // guarded by mutex_
};

// One accepted connection's place under the caps, from accept to the end of
// its task. The fields marked "strand" are touched only on the connection's
// strand; the others under the server's registry mutex.
struct Lifeline {
    explicit Lifeline(const Strand& ex) : strand(ex), deadline(ex) {}
    Strand strand;
    std::uint64_t seq = 0;
    bool authenticated = false;  // registry: passed a token check
    bool evicting = false;       // registry: asked to close for a newer connection or stop()
    bool spoke = false;          // registry: has sent a whole message
    // registry: "hub.pair_begin" gave it a presence proof; the operator is
    // pairing this page, and no newcomer takes its place.
    bool pairing = false;
    // registry: its handshake carried the Origin of one of the brands' pages
    // (a page the operator opened, not another local program).
    bool page_origin = false;
    // strand: closes whatever socket the connection holds in its current
    // phase (handshake or serving); empty between phases.
    std::function<void()> close_now;
    Timer deadline;            // strand: the limit on a connection without a token check
    bool evicted = false;      // strand
    bool idle_closed = false;  // strand
    bool ended = false;        // strand
};

// Asks a connection to close, from any thread.
void evict(const std::shared_ptr<Lifeline>& life) {
    asio::post(life->strand, [life] {
        life->evicted = true;
        if (life->close_now) life->close_now();
    });
}

}  // namespace

struct WsServer::Impl : ListenerLife {
    Impl(std::shared_ptr<HubState> s, WsServerOptions o)
        : state(std::move(s)),
          opts(std::move(o)),
          blocking(std::max<std::size_t>(1, opts.blocking_threads),
                   opts.max_connections + opts.max_unauthenticated + 8),
          serve_strand(asio::make_strand(io)) {}

    std::shared_ptr<HubState> state;
    WsServerOptions opts;
    // Declared before the io_context: a connection task that never ran to its
    // end is destroyed with the io_context, and its clean-up still reaches
    // these.
    std::atomic<bool> stopping{false};
    // Bytes of the messages being read or parsed right now, all connections.
    std::atomic<std::size_t> message_bytes{0};
    // Every connection from accept to the end of its task, oldest first.
    std::map<std::uint64_t, std::shared_ptr<Lifeline>> live;  // guarded by mutex
    std::uint64_t next_seq = 0;                               // guarded by mutex

    asio::io_context io;
    ElasticPool blocking;
    std::vector<std::thread> threads;
    // The accept loop and its listener (the listener only on this strand).
    asio::strand<asio::io_context::executor_type> serve_strand;
    tcp::acceptor* acceptor = nullptr;

    void mark_authenticated(const std::shared_ptr<Lifeline>& life) {
        std::lock_guard lock(mutex);
        life->authenticated = true;
    }
    void mark_spoke(const std::shared_ptr<Lifeline>& life) {
        std::lock_guard lock(mutex);
        life->spoke = true;
    }
    void mark_pairing(const std::shared_ptr<Lifeline>& life) {
        std::lock_guard lock(mutex);
        life->pairing = true;
    }
    void mark_page_origin(const std::shared_ptr<Lifeline>& life) {
        std::lock_guard lock(mutex);
        life->page_origin = true;
    }
    void release(const std::shared_ptr<Lifeline>& life) {
        std::lock_guard lock(mutex);
        live.erase(life->seq);
        cv.notify_all();
    }
    std::size_t connection_count() {
        std::lock_guard lock(mutex);
        return live.size();
    }

    // Runs `f` on the blocking pool; awaiting the result resumes the caller on
    // its own executor. (Callers pass named function objects: g++ 12 destroys
    // class-type temporaries of a co_await expression twice.)
    template <class F>
    auto run_blocking(F f) {
        using R = decltype(f());
        return asio::async_initiate<const asio::use_awaitable_t<Strand>&,
                                    void(std::exception_ptr, R)>(
            [this](auto handler, F job) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                blocking.post([handler = std::move(handler), job = std::move(job),
                               work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    std::optional<R> value;
                    try {
                        value.emplace(job());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), error,
                                    value = std::move(value)]() mutable {
                        std::move(handler)(error, value ? std::move(*value) : R{});
                    });
                    work.reset();
                });
            },
            use_strand, std::move(f));
    }
};

namespace {

using Impl = WsServer::Impl;

// The share of the station-wide message budget one message holds while it is
// read and parsed; given back when it goes.
class MessageHold {
public:
    explicit MessageHold(Impl& impl) : impl_(impl) {}
    ~MessageHold() { impl_.message_bytes -= held_; }
    MessageHold(const MessageHold&) = delete;
    MessageHold& operator=(const MessageHold&) = delete;
    // Adds `n` bytes; false when the station is now past its budget.
    bool grow(std::size_t n) {
        held_ += n;
        return (impl_.message_bytes += n) <= impl_.opts.message_budget;
    }

private:
    Impl& impl_;
    std::size_t held_ = 0;
};

struct Conn {
    Conn(WsStream s, std::shared_ptr<HubState> st, std::shared_ptr<Lifeline> l)
        : ws(std::move(s)),
          state(std::move(st)),
          life(std::move(l)),
          outbound(std::make_shared<Channel>(ws.get_executor(), kWsOutboundCapacity)),
          sender(std::make_shared<ChannelSender>(outbound)),
          wake(ws.get_executor()),
          write_wake(ws.get_executor()) {
        resources.outbound = sender;
    }
    WsStream ws;
    std::shared_ptr<HubState> state;
    std::shared_ptr<Lifeline> life;
    std::shared_ptr<Channel> outbound;
    std::shared_ptr<ChannelSender> sender;  // the queue's side for work off the strand
    Timer wake;                             // the event pump waits on it; cancel() wakes it
    Timer write_wake;  // the writer waits on it while it has nothing to write; cancel() wakes it
    std::optional<BroadcastReceiver<HubEvent>> events;
    ConnectionResources resources;
    std::optional<std::string> origin;
    bool dispatching = false;     // a request is in work on the pool: events wait
    bool events_waiting = false;  // the bus has woken the pump since it last found nothing
    // A frame is being written, by the writer or by the reader (an answer
    // with nothing queued before it); one write at a time.
    bool writing = false;
    bool done = false;
    bool authenticated = false;
};

void close_socket(Conn& c) {
    error_code ignored;
    c.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    c.ws.next_layer().close(ignored);
}

// Ends the outbound queue for both sides: close() alone completes a waiting
// receiver but not a sender waiting on a full queue (the reader or the event
// pump), which would then hold the connection forever.
void end_outbound(Conn& c) {
    c.outbound->close();
    c.outbound->cancel();
    c.sender->note_ended();
    c.write_wake.cancel();
}

// Writes one frame. Frames go out one at a time and in the order they were
// queued: the writer takes the next queued one only while nothing is being
// written, and the reader writes an answer itself only when nothing is
// queued or being written and the answer is at most kWsInlineWrite (see
// handle_connection). A write that ends with
// frames queued meanwhile wakes the writer for them.
Task<error_code> write_frame(Conn& c, const std::string& payload, bool binary) {
    c.writing = true;
    c.ws.text(!binary);
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(payload), use_tuple);
    (void)n;
    c.writing = false;
    if (c.outbound->ready()) c.write_wake.cancel();
    co_return ec;
}

// Queues `frame` (moving it out) behind the frames waiting, waiting for room
// while the queue is full, and wakes the writer. The error when the queue
// has closed.
Task<error_code> enqueue(Conn& c, OutboundFrame& frame) {
    if (!c.outbound->try_send(error_code{}, std::move(frame))) {
        auto [ec] = co_await c.outbound->async_send(error_code{}, std::move(frame), use_tuple);
        if (ec) co_return ec;
    }
    c.write_wake.cancel();
    co_return error_code{};
}

// Writes what is queued (events, answers that came while a write was in
// flight, a play's media), in order.
Task<void> connection_writer(std::shared_ptr<Conn> c) {
    while (c->outbound->is_open()) {
        OutboundFrame frame;
        const bool took = !c->writing && c->outbound->try_receive([&](error_code, OutboundFrame f) {
            frame = std::move(f);
        });
        if (!took) {
            // Woken by a frame queued, by the end of the reader's write, or
            // by the end of the queue.
            c->write_wake.expires_at(Timer::time_point::max());
            co_await c->write_wake.async_wait(use_tuple);
            continue;
        }
        c->sender->note_taken();
        const error_code wec = co_await write_frame(*c, frame.payload, frame.binary);
        if (wec) break;
    }
    // Whatever stopped the writer ends the connection: the reader and the
    // event pump wake up (queue and socket both closed) and clean up.
    end_outbound(*c);
    if (!c->done) close_socket(*c);
}

Task<void> event_pump(std::shared_ptr<Conn> c) {
    while (!c->done) {
        while (!c->dispatching && !c->done) {
            auto r = c->events->try_recv();
            if (r.kind == BroadcastRecv<HubEvent>::Kind::Lagged)
                continue;  // resume at the oldest kept
            if (r.kind != BroadcastRecv<HubEvent>::Kind::Value) {
                c->events_waiting = false;
                break;
            }
            OutboundFrame out{false, r.value->to_text()};
            const error_code ec = co_await enqueue(*c, out);
            if (ec) {
                // The writer has ended: end the connection.
                c->done = true;
                close_socket(*c);
            }
        }
        if (c->done) break;
        c->wake.expires_at(Timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
    }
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

// Closes a connection that has not passed a token check `limit` after it
// opened, whatever it sent meanwhile; ends early when the deadline is
// cancelled (token check passed, or the connection ended).
Task<void> unauthenticated_deadline(std::shared_ptr<Lifeline> life,
                                    std::chrono::milliseconds limit) {
    life->deadline.expires_after(limit);
    auto [ec] = co_await life->deadline.async_wait(use_tuple);
    if (ec || life->ended) co_return;
    life->idle_closed = true;
    if (life->close_now) life->close_now();
}

struct Handshaken {
    WsStream ws;
    std::optional<std::string> origin;
};

// Clears a phase's close hook when the phase ends, however it ends.
struct CloseHook {
    Lifeline& life;
    ~CloseHook() { life.close_now = nullptr; }
};

// Reads the request head (bounded in size and time), records the Origin and
// upgrades; nothing when that failed (logged here). Its buffers and the
// request head end with it, not with the connection.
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
    // Logs a failed handshake; true when a request head was read, which is
    // also worth a diagnostic warning (a bare TCP probe is not).
    auto handshake_failed = [&](const std::string& why) {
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
    };
    auto report_handshake = [state]() {
        diag_report::record_from_state(
            state, DiagEventInput::warning("ws", "WS_HANDSHAKE_FAILED",
                                           "WS 握手失败（请求不符合 WebSocket 升级要求）"));
        return true;
    };
    if (rec) {
        if (handshake_failed(rec.message())) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }
    auto req = parser.release();
    if (auto refused = upgrade_refusal(req)) {
        // No HTTP reply: the connection is closed.
        const bool report = handshake_failed(refused->message());
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (report) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }

    // The request head's time limit ends here; from now on the WebSocket
    // layer's own timer bounds the handshake.
    WsStream ws(stream.release_socket());
    life->close_now = [&ws] {
        error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
    };
    ws.read_message_max(kWsMaxMessageUnauthenticated);
    ws.write_buffer_bytes(128 * 1024);
    ws.auto_fragment(false);
    ws.set_option(ws_limits(impl));
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec || life->evicted) {
        if (aec && handshake_failed(aec.message())) co_await impl.run_blocking(report_handshake);
        co_return std::nullopt;
    }
    // From here the option only bounds a closing handshake, which the server
    // starts only to refuse something (an oversized or malformed message).
    // Cut it short: a refused client must not keep a network thread busy
    // reading and throwing away the rest of what it sends.
    auto closing = ws_limits(impl);
    closing.handshake_timeout = std::chrono::milliseconds(20);
    ws.set_option(closing);
    if (handshake_ok_lines().admit()) spdlog::info("WS 握手成功（{}）", peer_text);
    co_return Handshaken{std::move(ws), std::move(origin)};
}

// Reads the next whole message into `frame` under the connection's limits:
// 64 KiB before a token check, 64 MiB after, 32 MiB per frame, and the
// station-wide budget (`hold` keeps this message's share). The error of the
// read, or message_too_big when the budget ran out.
Task<error_code> read_message(Conn& c, beast::flat_buffer& frame, MessageHold& hold) {
    do {
        const std::size_t message_max =
            c.authenticated ? kWsMaxMessage : kWsMaxMessageUnauthenticated;
        // A frame's length is checked against this when its header arrives,
        // with everything before it in the message counted: so a frame may add
        // at most 32 MiB, and the message stays within its own limit.
        c.ws.read_message_max(std::min(message_max, frame.size() + kWsMaxFrame));
        auto [ec, n] = co_await c.ws.async_read_some(frame, kReadChunk, use_tuple);
        if (ec) co_return ec;
        if (!hold.grow(n)) co_return websocket::error::message_too_big;
    } while (!c.ws.is_message_done());
    co_return error_code{};
}

Task<error_code> handle_connection(Socket socket, tcp::endpoint peer,
                                   std::shared_ptr<HubState> state, Impl& impl,
                                   std::shared_ptr<Lifeline> life) {
    struct Release {
        Impl& impl;
        std::shared_ptr<Lifeline> life;
        ~Release() {
            life->ended = true;
            life->deadline.cancel();
            impl.release(life);
        }
    } release{impl, life};
    asio::co_spawn(life->strand, unauthenticated_deadline(life, impl.opts.unauthenticated_idle),
                   asio::detached);
    const std::string peer_text = endpoint_text(peer);
    std::optional<Handshaken> hs =
        co_await handshake(std::move(socket), peer_text, state, impl, life);
    if (!hs) co_return error_code{};

    if (hs->origin && brand_for_origin(*hs->origin)) impl.mark_page_origin(life);
    auto c = std::make_shared<Conn>(std::move(hs->ws), state, life);
    c->origin = std::move(hs->origin);
    hs.reset();
    CloseHook hook{*life};
    life->close_now = [raw = c.get()] { close_socket(*raw); };
    c->events.emplace(state->events.subscribe());
    {
        std::weak_ptr<Conn> weak = c;
        auto ex = c->ws.get_executor();
        c->events->set_waker([weak, ex] {
            asio::post(ex, [weak] {
                if (auto conn = weak.lock()) {
                    conn->events_waiting = true;
                    conn->wake.cancel();
                }
            });
        });
        // Called from work off the strand (a play's media): only while the
        // connection lives.
        c->sender->set_waker([weak] {
            if (auto conn = weak.lock()) {
                asio::post(conn->ws.get_executor(), [weak] {
                    if (auto live = weak.lock()) live->write_wake.cancel();
                });
            }
        });
    }
    asio::co_spawn(c->ws.get_executor(), connection_writer(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), event_pump(c), asio::detached);

    error_code kept;
    bool spoke = false;  // a copy of life->spoke kept on the strand
    // One buffer for the connection's messages and one for its answers'
    // texts, kept from one request to the next; a buffer that a large
    // message or answer grew is given back before the connection waits again.
    beast::flat_buffer frame;
    std::string answer;
    for (;;) {
        frame.clear();
        if (frame.capacity() > kKeptBuffer) frame.shrink_to_fit();
        MessageHold hold(impl);
        const error_code ec = co_await read_message(*c, frame, hold);
        if (!ec && !spoke) {
            spoke = true;
            impl.mark_spoke(life);
        }
        if (ec) {
            if (life->idle_closed)
                kept = beast::error::timeout;
            else if (life->evicted)
                kept = {};
            else if (ec != websocket::error::closed && ec != asio::error::eof &&
                     ec != asio::error::operation_aborted)
                kept = ec;
            break;
        }
        if (!c->ws.got_text()) continue;  // binary frames are never answered
        if (c->done) break;
        const std::string_view text(static_cast<const char*>(frame.data().data()), frame.size());
        const std::optional<std::string>& origin_now = c->origin;
        DispatchInfo info;
        info.connection_authenticated = c->authenticated;
        // What never blocks runs here, on the connection's strand; the rest
        // (roster writes, handlers that may block) on the blocking pool. A
        // large message is read there as well: parsing it would hold up every
        // page whose answers go through this network thread.
        auto start = [&]() -> DispatchStart {
            try {
                return dispatch_start(state, text, c->resources, origin_now, &info);
            } catch (const std::exception& e) {
                DispatchStart failed;
                failed.answer = Response::err("", ErrorCode::Internal, e.what());
                return failed;
            }
        };
        DispatchStart started;
        if (text.size() > kWsInlineParse) {
            c->dispatching = true;
            started = co_await impl.run_blocking(start);
        } else {
            started = start();
        }
        bool answered_ok = false;
        if (started.answer) {
            started.answer->write_text(answer);
            answered_ok = started.answer->ok;
        } else {
            c->dispatching = true;
            auto finish = [&]() -> Response {
                try {
                    return dispatch_finish(state, started, c->resources, origin_now, &info);
                } catch (const std::exception& e) {
                    return Response::err(started.request.id, ErrorCode::Internal, e.what());
                }
            };
            Response r = co_await impl.run_blocking(finish);
            r.write_text(answer);
            answered_ok = r.ok;
        }
        // Marked before the answer is written or queued: once a page has read its answer,
        // its place counts as a checked one (a newcomer cannot evict it).
        if (info.authorized && !c->authenticated) {
            c->authenticated = true;
            impl.mark_authenticated(life);
            life->deadline.cancel();
        }
        if (!c->authenticated && answered_ok && info.action == "hub.pair_begin")
            impl.mark_pairing(life);
        error_code sec;
        if (answer.size() <= kWsInlineWrite && !c->writing && !c->outbound->ready()) {
            // Nothing queued and nothing being written, and small enough for
            // the socket to take at once: the answer goes out from here,
            // without a hand-off to the writer.
            sec = co_await write_frame(*c, answer, false);
            if (answer.capacity() > kKeptBuffer) answer = std::string();
        } else {
            // Behind what is queued or being written; a large answer goes to
            // the writer even when nothing is, so the reader reads on while
            // the page takes it (a page may send its next message before it
            // reads this answer).
            OutboundFrame out{false, std::move(answer)};
            sec = co_await enqueue(*c, out);
            answer = {};
        }
        c->dispatching = false;
        if (c->events_waiting) c->wake.cancel();  // events that came in meanwhile
        if (sec) {
            if (life->idle_closed) kept = beast::error::timeout;
            break;
        }
    }

    c->done = true;
    // The last release of a scale closes it under the engine's lock, which an
    // opening scale can hold for a while: not on a network thread.
    if (auto held = c->resources.scale_streams->get(); !held.empty()) {
        state->tasks.spawn([state, held = std::move(held)] {
            for (const auto& id : held) scale_stream_release(*state, id);
        });
    }
    // Raises the stop flag of this connection's play; the play task ends on
    // it and empties the slot itself.
    if (auto sid = c->resources.play_session_id->get())
        (void)state->dezizidado_handle->play_cancel_session(*sid);
    end_outbound(*c);
    c->wake.cancel();
    close_socket(*c);
    co_return kept;
}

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

Task<std::optional<tcp::acceptor>> attempt_legacy_takeover(Impl& impl,
                                                           std::optional<PortOwnerInfo> owner,
                                                           asio::ip::address addr) {
    if (!owner || owner->kind != PortOwnerKind::OwnLegacy || !owner->pid) co_return std::nullopt;
    const std::uint32_t pid = *owner->pid;
    bool sent = false;
    try {
        auto job = [pid, close = impl.opts.request_close] {
            return close ? close(pid) : request_graceful_close(pid);
        };
        sent = co_await impl.run_blocking(std::move(job));
    } catch (const std::exception&) {
        sent = false;
    }
    spdlog::info(
        "端口被自家旧版 Hub 占用（pid={}），已发优雅关闭信号（sent={}），等端口空闲后接管…", pid,
        sent);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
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

// Takes a place for a new connection, or nothing when no place may be given
// up. At the cap on connections without a token check, or on all
// connections, one connection without a token check is asked to close for
// the new one: first among those without a brand page's Origin, then among
// the others; within each, the oldest that never sent a message, else the
// oldest other one. A page being paired (a proof from "hub.pair_begin") is
// never chosen.
std::shared_ptr<Lifeline> admit_connection(Impl& impl, const Strand& strand) {
    std::shared_ptr<Lifeline> evicted;
    std::shared_ptr<Lifeline> life;
    {
        std::lock_guard lock(impl.mutex);
        // Places being given back still hold their sockets for a moment: the
        // total stays bounded while they go.
        if (impl.live.size() >= impl.opts.max_connections + impl.opts.max_unauthenticated)
            return nullptr;
        std::size_t active = 0, unchecked = 0;
        // The oldest candidate of each kind, in the order they are given up:
        // [page Origin][spoke].
        std::shared_ptr<Lifeline> oldest[2][2];
        for (const auto& [seq, l] : impl.live) {
            if (l->evicting) continue;
            ++active;
            if (l->authenticated) continue;
            ++unchecked;
            if (l->pairing) continue;
            auto& pick = oldest[l->page_origin ? 1 : 0][l->spoke ? 1 : 0];
            if (!pick) pick = l;
        }
        if (active >= impl.opts.max_connections || unchecked >= impl.opts.max_unauthenticated) {
            for (auto& kind : oldest)
                for (auto& pick : kind)
                    if (!evicted && pick) evicted = pick;
            if (!evicted) return nullptr;
            evicted->evicting = true;
        }
        life = std::make_shared<Lifeline>(strand);
        life->seq = impl.next_seq++;
        impl.live.emplace(life->seq, life);
    }
    if (evicted) {
        static LogRate lines("WS 未通过令牌校验的连接让位");
        if (lines.admit())
            spdlog::info("WS 连接数已达上限，关闭最早一个未通过令牌校验的连接，为新连接让位");
        evict(evicted);
    }
    return life;
}

Task<error_code> serve(Impl& impl) {
    HubState& state = *impl.state;
    set_diag(state.config.read([](const HubConfig& c) { return c.hub.debug_logging; }));
    const auto addr = impl.opts.lan_mode ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v4::loopback());
    const std::uint16_t port = impl.opts.port ? *impl.opts.port : ws_port();
    auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::acceptor> acc{tcp::acceptor(ex)};
    error_code ec = bind_listener(*acc, tcp::endpoint(addr, port));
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
        acc = co_await attempt_legacy_takeover(impl, owner, addr);
        if (!acc) {
            const std::string pid = owner ? some_or_none(owner->pid) : "None";
            const std::string name = owner ? debug_optional(owner->name) : "None";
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
    const std::uint16_t bound_port = acc->local_endpoint().port();
    spdlog::info("WebSocket 服务已监听 {}:{}", addr.to_string(), bound_port);
    struct ListenerHook {
        Impl& impl;
        ~ListenerHook() { impl.acceptor = nullptr; }
    } listener_hook{impl};
    impl.acceptor = &*acc;
    impl.mark_bound(bound_port);

    for (;;) {
        auto strand = asio::make_strand(impl.io);
        auto accepted = co_await acc->async_accept(strand, use_tuple);
        auto& [aec, socket] = accepted;
        if (aec) {
            if (impl.stopping) co_return aec;
            // The service is down from here on: the status must not read "running",
            // and the server reads finished before its listener closes.
            state.set_ws_status(WsStatus::Failed);
            impl.mark_finished();
            co_return aec;
        }
        auto life = admit_connection(impl, strand);
        if (!life) {
            if (cap_lines().admit())
                spdlog::warn("WS 连接数已达上限 {}，拒绝新连接", impl.opts.max_connections);
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        error_code pec;
        tcp::endpoint peer = socket.remote_endpoint(pec);
        // Answers and events are small frames written as soon as they exist;
        // without this an event written right after an answer waits for the
        // page's delayed acknowledgement (tens of milliseconds).
        socket.set_option(tcp::no_delay(true), pec);
        asio::co_spawn(strand, handle_connection(std::move(socket), peer, impl.state, impl, life),
                       [peer](std::exception_ptr e, error_code result) {
                           std::string why;
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   why = ex.what();
                               }
                           } else if (result) {
                               why = result.message();
                           }
                           if (!why.empty() && connection_end_lines().admit())
                               spdlog::warn("WS 连接处理结束（{}）: {}", endpoint_text(peer), why);
                       });
    }
}

void launch(Impl& impl) {
    asio::co_spawn(impl.serve_strand, serve(impl), [&impl](std::exception_ptr e, error_code ec) {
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
        // Ends every connection task that still runs; stop() closes them
        // itself first.
        if (!impl.stopping) impl.io.stop();
    });
}

}  // namespace

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsServer> WsServer::start(std::shared_ptr<HubState> state,
                                          WsServerOptions options) {
    auto impl = std::make_unique<Impl>(std::move(state), options);
    spdlog::info("WebSocket 服务线程启动");
    launch(*impl);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i)
        impl->threads.emplace_back([io = &impl->io] { io->run(); });
    return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

WsServer::~WsServer() { stop(); }

std::optional<std::uint16_t> WsServer::wait_bound(std::chrono::milliseconds timeout) {
    return impl_->wait_bound(timeout);
}

bool WsServer::finished() const { return impl_->finished(); }

void WsServer::stop() {
    if (!impl_ || impl_->threads.empty()) return;
    Impl& impl = *impl_;
    impl.stopping = true;
    // First ask: no new connections, every connection closes its socket and
    // gives its place back. Then, after a bounded wait (a request in work on
    // the pool may hold one), force.
    asio::post(impl.serve_strand, [&impl] {
        error_code ignored;
        if (impl.acceptor) impl.acceptor->close(ignored);
    });
    {
        std::unique_lock lock(impl.mutex);
        for (auto& [seq, life] : impl.live) {
            life->evicting = true;
            evict(life);
        }
        impl.cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl.live.empty(); });
    }
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Requests in work finish before the connection frames go away with the io_context.
    impl_->blocking.join();
}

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
    std::thread([state = std::move(state), options] {
        guard_thread([&] {
            auto impl = std::make_unique<WsServer::Impl>(state, options);
            spdlog::info("WebSocket 服务线程启动");
            launch(*impl);
            std::vector<std::thread> extra;
            for (std::size_t i = 1; i < options.io_threads; ++i)
                extra.emplace_back([io = &impl->io] { guard_thread([io] { io->run(); }); });
            impl->io.run();
            for (auto& t : extra) t.join();
            impl->blocking.join();
        });
    }).detach();
}

}  // namespace plenwarth
