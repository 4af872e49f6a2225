/*
 * Opens a WebSocket to a relay address, keeps its incoming frames in a queue and sends frames
 * under time limits, next to pure helpers that build and read the JSON text frames. connect checks
 * the address, makes a new Impl for each attempt and, once one is open, starts read_loop as a
 * separate task. That task pushes into the inbox, and next, next_until and try_next take from it;
 * two timers serve as wake-ups between the two sides. Limits come from the Clock, whose callbacks
 * post to the connection's executor before they touch the shared Impl. Dropping the socket is how
 * a limit ends a pending operation, so the waiting coroutine then sees an error.
 */
#include "packvideo/cloud/b3_relay.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/async_wait.hpp"
#include "base/json_access.hpp"
#include "base/time.hpp"
#include "base/tls_client.hpp"
#include "base/url_parts.hpp"

namespace plenwarth {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {
// Completions hand back their error code as a value instead of throwing, so a cancelled wait or a
// failed read is ordinary control flow in the coroutines below.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// The reader compares the inbox with this before it starts a read. Control frames are pushed from
// inside a read, so the inbox can grow past it by those.
constexpr std::size_t kInboxMax = 256;
// Upper bound for the loops that would otherwise be endless: the reader, next and next_until.
constexpr int kReadsMax = 1'000'000'000;
}  // namespace

// ---- control frames ------------------------------------------------------------------

RelayCtl parse_relay_ctl(std::string_view text) {
    using Kind = RelayCtl::Kind;
    // With exceptions switched off, unreadable text yields a discarded value, which the next test
    // turns into Other.
    const json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return {};
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return {};
    const auto& t = type->get_ref<const std::string&>();
    if (t == "peer_joined") return {Kind::PeerJoined};
    if (t == "peer_gone") return {Kind::PeerGone};
    if (t == "end_ack") return {Kind::EndAck};
    if (t == "seek") {
        // A missing, negative, fractional or quoted offset leaves 0, so the frame still counts as
        // a seek, to the start. For example, 4096 gives 4096, while -1 and "4096" give 0.
        std::uint64_t offset = 0;
        if (auto o = v.find("byte_offset"); o != v.end() && o->is_number_unsigned())
            offset = o->get<std::uint64_t>();
        return {Kind::Seek, offset};
    }
    if (t == "error") {
        std::string code;
        if (auto c = v.find("code"); c != v.end() && c->is_string()) code = c->get<std::string>();
        // This one code becomes a kind of its own and carries no code text; the others stay Error
        // with the code kept for the caller.
        if (code == "peer_timeout") return {Kind::PeerTimeout};
        return {Kind::Error, 0, std::move(code)};
    }
    return {};
}

// ---- frames -----------------------------------------------------------------------------

std::string relay_frame_text(const json& frame) { return json_access::compact_text(frame); }

json relay_segment_entry(std::string_view file_name, std::uint64_t bytes, UtcTime start,
                         std::int64_t duration_ms) {
    // Because each element is a pair that starts with a string, the JSON library builds an object
    // and not an array. The division is done in double, so 1500 ms becomes 1.5 and 2000 ms stays a
    // floating value, 2.0.
    return json{{"bytes", bytes},
                {"duration_sec", static_cast<double>(duration_ms) / 1000.0},
                {"file_name", std::string(file_name)},
                {"start_at", format_rfc3339_offset(start)}};
}

json relay_stream_meta(std::string_view file_name, std::uint64_t total_bytes, json segments) {
    // The type is sent under both "mime" and "mime_type"; the download form has the second key
    // alone. The segments are taken by value and moved in, so a caller can give up a long list
    // without a copy.
    return json{{"file_name", std::string(file_name)},
                {"mime", kRelayMime},
                {"mime_type", kRelayMime},
                {"segments", std::move(segments)},
                {"total_bytes", total_bytes},
                {"type", "meta"}};
}

json relay_download_meta(std::string_view file_name, std::uint64_t total_bytes) {
    return json{{"file_name", std::string(file_name)},
                {"mime_type", kRelayMime},
                {"total_bytes", total_bytes},
                {"type", "meta"}};
}

json relay_error_frame() {
    return json{
        {"code", "file_missing"}, {"message", "这段时间的录像已经不在了"}, {"type", "error"}};
}

json relay_end_frame(std::string_view reason) {
    return json{{"reason", std::string(reason)}, {"type", "end"}};
}

// ---- the address ------------------------------------------------------------------------

namespace {

// The checked parts of an address. After parse_target succeeds, the host is not empty, the port is
// a decimal number other than 0 and the resource starts with "/"; the connection code relies on
// all three.
struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string resource;  // path and query
};

// Takes an address apart and refuses whatever the channel must not use. Both relay_address and
// connect go through it, so the check and the connection work from the same reading of the text.
std::optional<Target> parse_target(const std::string& address) {
    auto u = boost::urls::parse_uri(address);
    if (!u) return std::nullopt;
    Target t;
    if (u->scheme() == "wss")
        t.tls = true;
    else if (u->scheme() != "ws")
        return std::nullopt;
    if (!u->has_authority() || u->has_userinfo() || u->has_fragment()) return std::nullopt;
    // The authority ends where a "/" (or the query) starts: an address the
    // parser split elsewhere ("ws://127.0.0.1.evil.example/…" read as host
    // 127.0.0.1 and a path ".evil.example/…") is not the one it names.
    if (const auto path = u->encoded_path(); !path.empty() && path.front() != '/')
        return std::nullopt;
    // The parts are put together again and must give the input exactly; otherwise the parser read
    // something other than what was written.
    if (std::string(u->scheme()) + "://" + std::string(u->encoded_authority()) +
            std::string(u->encoded_resource()) !=
        address)
        return std::nullopt;
    switch (u->host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::name: t.host = u->encoded_host(); break;
        // Printing the parsed address drops the brackets and shortens it, so "[0:0:0:0:0:0:0:1]"
        // becomes "::1" and matches the loopback test below.
        case boost::urls::host_type::ipv6: t.host = u->host_ipv6_address().to_string(); break;
        default: return std::nullopt;
    }
    // A percent sign means the name is still encoded; it is refused instead of being decoded, so
    // the name that is checked is also the one looked up.
    if (t.host.empty() || t.host.find('%') != std::string::npos) return std::nullopt;
    if (u->has_port()) {
        // A colon with nothing after it is refused. A port too large for 16 bits, such as 70000,
        // is reported as number 0 by the library and falls out here as well.
        if (u->port().empty() || u->port_number() == 0) return std::nullopt;
        t.port = std::to_string(u->port_number());
    } else {
        t.port = t.tls ? "443" : "80";
    }
    if (!t.tls) {
        std::string lower = t.host;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "localhost" && lower != "127.0.0.1" && lower != "::1") return std::nullopt;
    }
    t.resource = std::string(u->encoded_resource());
    // The handshake needs an absolute request path, so "?a=1" becomes "/?a=1".
    if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
    return t;
}

}  // namespace

Result<std::string> relay_address(std::string_view url, std::string_view hub_token) {
    while (url.ends_with('/')) url.remove_suffix(1);
    std::string address = fmt::format("{}/relay?token={}", url, url_encode(hub_token));
    // The failure carries a fixed text, because the address holds the token and must not appear in
    // an error.
    if (!parse_target(address)) return fail(std::string(kRelayAddressRefused));
    return address;
}

// ---- the connection ------------------------------------------------------------------------

namespace relay_detail {

// One open WebSocket, plain or over TLS.
struct Socket {
    // Hides whether TLS is in use, so that Impl needs one code path. Failures come back as error
    // codes or are ignored.
    virtual ~Socket() = default;
    virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(
        beast::flat_buffer& buf) = 0;
    virtual bool got_text() const = 0;
    virtual std::uint16_t close_code() const = 0;
    virtual asio::awaitable<boost::system::error_code> write(asio::const_buffer data,
                                                             bool binary) = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual void drop() = 0;
    // Bytes of the connection the peer has acknowledged (TCP), when known.
    virtual std::optional<std::uint64_t> bytes_acked() const = 0;
    // Calls `seen` for each ping or pong that a read takes in.
    virtual void on_control(std::function<void()> seen) = 0;
};

// The kernel's TCP_INFO record goes on past the C library's struct tcp_info:
// two 64-bit pacing rates, then the bytes the peer acknowledged (Linux 4.1).
static_assert(sizeof(tcp_info) == 104);
// 104 bytes of the struct plus two 8-byte rates put the counter at offset 120. The assertion above
// stops the build if the library's struct changes size, since the offset would then be wrong.
constexpr std::size_t kTcpBytesAckedAt = sizeof(tcp_info) + 16;

template <class Ws>
struct SocketT final : Socket {
    // The arguments go through to the lowest layers: an executor for the plain stream, an executor
    // and the TLS context for the other.
    template <class... A>
    explicit SocketT(A&&... a) : ws(std::forward<A>(a)...) {}
    Ws ws;

    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(
        beast::flat_buffer& buf) override {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        co_return std::pair{ec, n};
    }
    bool got_text() const override { return ws.got_text(); }
    std::uint16_t close_code() const override { return ws.reason().code; }
    asio::awaitable<boost::system::error_code> write(asio::const_buffer data,
                                                     bool binary) override {
        // The message type is a setting of the stream that stays in force, so it is set again
        // before each write.
        ws.binary(binary);
        auto [ec, n] = co_await ws.async_write(data, use_tuple);
        co_return ec;
    }
    asio::awaitable<void> close() override {
        auto [ec] = co_await ws.async_close(websocket::close_code::none, use_tuple);
        (void)ec;
    }
    void on_control(std::function<void()> seen) override {
        ws.control_callback(
            [seen = std::move(seen)](websocket::frame_type kind, beast::string_view) {
                // A close frame is left out here because it reaches the reader as the error that
                // ends its read.
                if (kind != websocket::frame_type::close) seen();
            });
    }
    void drop() override {
        boost::system::error_code ec;
        // Shutting down and closing the TCP socket makes pending reads and writes complete with an
        // error, which is what wakes the coroutines waiting on them. Errors here are ignored, as
        // the peer may already be gone.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
    }
    std::optional<std::uint64_t> bytes_acked() const override {
        // The native handle is available from a non-const socket alone; the cast changes nothing
        // in the stream.
        auto& socket = beast::get_lowest_layer(const_cast<Ws&>(ws)).socket();
        if (!socket.is_open()) return std::nullopt;
        alignas(8) unsigned char raw[kTcpBytesAckedAt + 8] = {};
        socklen_t len = sizeof raw;
        // The kernel writes back how much it filled in. Fewer than the 128 bytes asked for, for
        // example 104, means the counter is not there and the answer is "unknown", not 0.
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, raw, &len) != 0 ||
            len < sizeof raw)
            return std::nullopt;
        std::uint64_t acked = 0;
        std::memcpy(&acked, raw + kTcpBytesAckedAt, sizeof acked);
        return acked;
    }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A timer that only ever gets cancelled: the wake-up of a waiting coroutine.
inline asio::steady_timer make_signal(const asio::any_io_executor& ex) {
    // The expiry is out of reach, so a wait ends by cancel. A cancel wakes current waiters and is
    // not remembered, so waiting code must look at the inbox first and again after waking.
    return asio::steady_timer(ex, asio::steady_timer::time_point::max());
}

}  // namespace relay_detail
using namespace relay_detail;

// State shared by the RelayConn, the reader task and the clock callbacks. It must be owned by a
// shared_ptr, because the callbacks take weak references through shared_from_this. Apart from the
// clock's own thread posting to it, everything runs on ex.
struct RelayConn::Impl : std::enable_shared_from_this<RelayConn::Impl> {
    Impl(asio::any_io_executor e, std::shared_ptr<Clock> c, RelayLimits l)
        : ex(e),
          clock(std::move(c)),
          limits(l),
          frame_signal(make_signal(e)),
          room_signal(make_signal(e)) {}

    asio::any_io_executor ex;
    std::shared_ptr<Clock> clock;
    RelayLimits limits;
    // Declared before the socket so that it is destroyed after it; keep this order.
    std::unique_ptr<ssl::context> tls;  // outlives the socket
    std::unique_ptr<Socket> socket;
    // Set once by drop_now. From then on sends are refused and the reader no longer pauses for
    // room.
    bool dropped = false;

    std::deque<RelayFrame> inbox;
    std::optional<RelayFrame> last;  // Close or End, once taken
    bool reader_done = false;
    asio::steady_timer frame_signal;  // cancelled when a frame arrives
    asio::steady_timer room_signal;   // cancelled when the inbox has room again

    std::optional<MonoTime> send_deadline;
    bool deadline_hit = false;

    // The limits of the send in progress: its clock wait, and what the peer
    // had acknowledged when it was armed.
    struct SendWatch {
        // Owned by the watch, so the callback must hold the watch weakly; a strong reference would
        // form a cycle.
        std::unique_ptr<ClockWait> wait;
        std::optional<std::uint64_t> acked;
        bool by_deadline = false;
        // Tells a send that its write failed because a limit ran out, not because of the network.
        bool hit = false;
        // Set when the write has returned, so that a check already posted to the executor does
        // nothing.
        bool done = false;
    };

    // Arms the send's next limit: a stall span from now, or the send deadline
    // when that comes first. At a stall limit, a peer that acknowledged bytes
    // since the arming re-arms it (the send is slow, not stuck); otherwise, and
    // at the deadline, the connection is dropped.
    void arm_send_watch(const std::shared_ptr<SendWatch>& watch) {
        // With a stall span of 60 s and a deadline 20 s away, the limit is the deadline; with one
        // 90 s away, it is the stall span first, and the deadline is compared again at the
        // re-arming.
        MonoTime at = clock->mono() + limits.send_stall;
        watch->by_deadline = false;
        if (send_deadline && *send_deadline < at) {
            at = *send_deadline;
            watch->by_deadline = true;
        }
        std::weak_ptr<Impl> weak = shared_from_this();
        std::weak_ptr<SendWatch> weak_watch = watch;
        auto executor = ex;
        watch->wait = clock->at(at, [weak, weak_watch, executor] {
            // The clock calls from its own thread, so the check is posted to the executor that
            // owns the state.
            asio::post(executor, [weak, weak_watch] {
                auto self = weak.lock();
                auto w = weak_watch.lock();
                if (!self || !w || w->done) return;
                if (!w->by_deadline && self->socket && !self->dropped) {
                    const auto acked = self->socket->bytes_acked();
                    // Both counts must be known and the new one larger. An unknown count is
                    // treated as no progress, so the send ends after one span.
                    if (acked && w->acked && *acked > *w->acked) {
                        // The new count becomes the base, so each further span needs progress of
                        // its own.
                        w->acked = acked;
                        self->arm_send_watch(w);
                        return;
                    }
                }
                w->hit = true;
                self->drop_now();
            });
        });
    }

    void drop_now() {
        // Does nothing when there is no socket yet or the connection is already dropped, so
        // callers may repeat it.
        if (dropped || !socket) return;
        dropped = true;
        socket->drop();
        room_signal.cancel();  // a reader paused on a full inbox goes on to its end
    }

    // Runs on the executor when the clock says so (from the clock's thread).
    std::unique_ptr<ClockWait> drop_at(MonoTime deadline, std::function<void()> also = {}) {
        std::weak_ptr<Impl> weak = shared_from_this();
        auto executor = ex;
        return clock->at(deadline, [weak, executor, also = std::move(also)] {
            asio::post(executor, [weak, also] {
                if (auto self = weak.lock()) {
                    if (also) also();
                    self->drop_now();
                }
            });
        });
    }

    void push(RelayFrame f) {
        inbox.push_back(std::move(f));
        frame_signal.cancel();
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
        beast::flat_buffer buf;
        socket->on_control([this] { push(RelayFrame{RelayFrame::Kind::Control}); });
        for (int reads = 0; reads < kReadsMax; ++reads) {
            // Not reading is what holds the relay back: its data stays in the TCP buffers until
            // take makes room. A drop also ends the pause, so that the next read can report the
            // end.
            while (inbox.size() >= kInboxMax && !dropped) {
                room_signal.expires_at(asio::steady_timer::time_point::max());
                co_await room_signal.async_wait(use_tuple);
            }
            auto [ec, n] = co_await socket->read(buf);
            if (ec) {
                RelayFrame f;
                if (ec == websocket::error::closed) {
                    f.kind = RelayFrame::Kind::Close;
                    // Code 0 stands for a close frame without a status, which is passed on as no
                    // value.
                    if (auto code = socket->close_code(); code != 0) f.close_code = code;
                } else {
                    f.kind = RelayFrame::Kind::End;
                    f.error = ec.message();
                }
                push(std::move(f));
                break;
            }
            RelayFrame f;
            if (socket->got_text()) {
                f.kind = RelayFrame::Kind::Text;
                f.text = beast::buffers_to_string(buf.data());
            } else {
                // The bytes of a binary message are not kept; the reader of the frame learns just
                // that one came.
                f.kind = RelayFrame::Kind::Binary;
            }
            // A read appends to the buffer, so it is emptied here or the next message would start
            // with this one.
            buf.consume(buf.size());
            push(std::move(f));
        }
        reader_done = true;
        (void)self;
    }

    std::optional<RelayFrame> take() {
        if (!inbox.empty()) {
            RelayFrame f = std::move(inbox.front());
            inbox.pop_front();
            room_signal.cancel();
            // A copy of the final frame stays behind, so later calls get it again instead of
            // waiting for a reader that has ended.
            if (f.kind == RelayFrame::Kind::Close || f.kind == RelayFrame::Kind::End) last = f;
            return f;
        }
        if (last) return last;
        return std::nullopt;
    }

    asio::awaitable<Status> send(asio::const_buffer data, bool binary) {
        if (dropped) co_return fail("连接已断开");
        auto watch = std::make_shared<SendWatch>();
        // Taken before the write starts, so that bytes acknowledged during the first span count as
        // progress.
        watch->acked = socket->bytes_acked();
        arm_send_watch(watch);
        auto self = shared_from_this();
        const auto ec = co_await socket->write(data, binary);
        watch->done = true;
        watch->wait.reset();
        // Checked before the error code: the drop makes the write fail too, and its error text
        // would hide the real cause.
        if (watch->hit) {
            deadline_hit = watch->by_deadline;
            co_return fail(watch->by_deadline ? "发送到时限" : "发送停滞");
        }
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }
};

namespace {

// Blocking, so it is run through run_blocking. A literal address skips the look-up, and a failed
// look-up gives an empty list. The port has passed parse_target, so the conversion gets plain
// digits.
std::vector<tcp::endpoint> endpoints_of(const Target& t) {
    std::vector<tcp::endpoint> out;
    const auto port = static_cast<unsigned short>(std::stoul(t.port));
    boost::system::error_code ec;
    if (auto a = asio::ip::make_address(t.host, ec); !ec) {
        out.emplace_back(a, port);
        return out;
    }
    asio::io_context local;
    tcp::resolver resolver(local);
    auto results = resolver.resolve(t.host, t.port, ec);
    if (ec) return out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
}

// One attempt; the error text of the WebSocket layer on failure. `impl`'s
// socket is set on success.
asio::awaitable<Status> attempt(const Target& t, RelayConn::Impl& impl) {
    // Shared with the callback, which may still be queued when this coroutine has returned.
    auto expired = std::make_shared<bool>(false);
    auto wait = impl.drop_at(impl.clock->mono() + impl.limits.attempt_limit,
                             [expired] { *expired = true; });
    const auto timed_out_now = [&] { return *expired; };
    impl.dropped = false;
    auto endpoints = co_await run_blocking([&t] { return endpoints_of(t); });
    // During the look-up there is no socket to drop, so an expired limit shows itself here, before
    // a connection is started.
    if (timed_out_now()) co_return fail("连接超时");
    if (endpoints.empty()) co_return fail("地址解析失败");
    boost::system::error_code ec;
    const std::string host = host_header(t.host, t.port, t.tls);

    // TCP, TLS for wss, then the WebSocket handshake.
    auto open = [&]<class Ws>(Ws& ws) -> asio::awaitable<Status> {
        auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
        // After each step the time limit is tested before the step's own error, because the drop
        // itself causes an error and the timeout is the text to report.
        if (timed_out_now()) co_return fail("连接超时");
        if (cec) co_return fail(cec.message());
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            // The expected name has to be set before the handshake, which is where the certificate
            // is checked.
            expect_peer_name(ws.next_layer(), t.host);
            auto [tec] =
                co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
            if (timed_out_now()) co_return fail("连接超时");
            if (tec) co_return fail(tec.message());
        }
        ws.read_message_max(impl.limits.max_message);
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.keep_alive_pings = false;
        // A relay that stays quiet is normal while a session waits, so silence does not end the
        // connection.
        timeouts.idle_timeout = websocket::stream_base::none();
        ws.set_option(timeouts);
        auto [hec] = co_await ws.async_handshake(host, t.resource, use_tuple);
        if (timed_out_now()) co_return fail("连接超时");
        if (hec) co_return fail(hec.message());
        co_return Status{};
    };

    Status opened;
    if (t.tls) {
        impl.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        trust_peers(*impl.tls, ec);
        if (ec) co_return fail(ec.message());
        auto s = std::make_unique<SocketT<TlsWs>>(impl.ex, *impl.tls);
        // The reference stays valid through the move, which passes on the pointer and not the
        // object. The socket goes into impl before opening, so that the time limit can reach it
        // and drop it.
        auto& ws = s->ws;
        impl.socket = std::move(s);
        opened = co_await open(ws);
    } else {
        auto s = std::make_unique<SocketT<PlainWs>>(impl.ex);
        auto& ws = s->ws;
        impl.socket = std::move(s);
        opened = co_await open(ws);
    }
    if (!opened) co_return opened;
    // Gives up the attempt's limit, which would otherwise drop a connection that is now open.
    wait.reset();
    co_return Status{};
}

}  // namespace

RelayConn::RelayConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayConn::~RelayConn() {
    // The reader task holds its own reference to Impl. Dropping the socket makes its read fail, so
    // the task ends and releases that reference.
    if (impl_) impl_->drop_now();
}

asio::awaitable<Result<std::unique_ptr<RelayConn>>> RelayConn::connect(std::string url,
                                                                       std::string hub_token,
                                                                       std::shared_ptr<Clock> clock,
                                                                       RelayLimits limits) {
    constexpr std::string_view kFailed = "连接远程中转失败：{}";
    auto address = relay_address(url, hub_token);
    if (!address) co_return fail(fmt::format(kFailed, address.error()));
    const auto target = parse_target(*address);
    if (!target) co_return fail(fmt::format(kFailed, kRelayAddressRefused));
    auto ex = co_await asio::this_coro::executor;
    std::string last_error;
    for (int i = 0; i < limits.attempts; ++i) {
        // The pause comes before the second and later attempts: three attempts have two pauses,
        // and there is none after the last failure.
        if (i > 0) co_await async_sleep(*clock, limits.attempt_pause);
        // A dropped Impl stays dropped, so each attempt gets a new one with its own socket.
        auto impl = std::make_shared<Impl>(ex, clock, limits);
        auto ok = co_await attempt(*target, *impl);
        if (!ok) {
            last_error = ok.error();
            impl->drop_now();
            continue;
        }
        // The Impl is passed as an argument as well, so the detached task keeps it alive for as
        // long as it runs.
        asio::co_spawn(ex, impl->read_loop(impl), asio::detached);
        co_return std::make_unique<RelayConn>(std::move(impl));
    }
    co_return fail(fmt::format(kFailed, last_error));
}

asio::awaitable<RelayFrame> RelayConn::next() {
    for (int turns = 0; turns < kReadsMax; ++turns) {
        if (auto f = impl_->take()) co_return std::move(*f);
        // Setting the expiry also cancels waits already pending on the timer, so one coroutine at
        // a time should wait for frames.
        impl_->frame_signal.expires_at(asio::steady_timer::time_point::max());
        co_await impl_->frame_signal.async_wait(use_tuple);
    }
    co_return RelayFrame{};
}

asio::awaitable<bool> RelayConn::wait_frame(std::chrono::nanoseconds span) {
    using namespace asio::experimental::awaitable_operators;
    // Looks first, because a frame that came earlier has already used up its wake-up. The final
    // frame counts as present even after it was taken.
    if (!impl_->inbox.empty() || impl_->last) co_return true;
    impl_->frame_signal.expires_at(asio::steady_timer::time_point::max());
    // The first of the two to finish cancels the other. Which one it was is not asked; the inbox
    // is looked at again instead.
    co_await (impl_->frame_signal.async_wait(use_tuple) || async_sleep(*impl_->clock, span));
    co_return !impl_->inbox.empty() || impl_->last.has_value();
}

asio::awaitable<std::optional<RelayFrame>> RelayConn::next_until(MonoTime deadline) {
    for (int turns = 0; turns < kReadsMax; ++turns) {
        // Taking comes before the deadline test, so a frame that is already there is returned even
        // when the deadline has passed.
        if (auto f = impl_->take()) co_return std::move(*f);
        const auto now = impl_->clock->mono();
        if (now >= deadline) co_return std::nullopt;
        co_await wait_frame(deadline - now);
    }
    co_return std::nullopt;
}

std::optional<RelayFrame> RelayConn::try_next() { return impl_->take(); }

asio::awaitable<Status> RelayConn::send_text(std::string_view text) {
    // This copy keeps Impl alive if the RelayConn is destroyed while the send is suspended.
    auto impl = impl_;
    co_return co_await impl->send(asio::buffer(text.data(), text.size()), false);
}

asio::awaitable<Status> RelayConn::send_binary(const char* data, std::size_t size) {
    auto impl = impl_;
    co_return co_await impl->send(asio::buffer(data, size), true);
}

void RelayConn::set_send_deadline(std::optional<MonoTime> deadline) {
    // Read when a send starts and whenever its limit is armed again, so it stays in force for
    // later sends until it is replaced or cleared.
    impl_->send_deadline = deadline;
}

bool RelayConn::send_deadline_hit() const { return impl_->deadline_hit; }

asio::awaitable<void> RelayConn::close() {
    auto impl = impl_;
    if (!impl->dropped && impl->socket) {
        // A peer that never answers the close frame holds the session no longer
        // than a stalled send.
        auto wait = impl->drop_at(impl->clock->mono() + impl->limits.send_stall);
        co_await impl->socket->close();
    }
    // Has no further effect when the limit above has already dropped the connection.
    impl->drop_now();
}

void RelayConn::drop() { impl_->drop_now(); }

}  // namespace plenwarth
