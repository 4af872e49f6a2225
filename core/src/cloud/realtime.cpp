#include "cloud/realtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include "base/async_wait.hpp"
#include "base/json_io.hpp"
#include "base/stop_wait.hpp"
#include "base/tls_client.hpp"
#include "bindings/reconcile.hpp"

namespace plenwarth::cloud {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// ---- socket -----------------------------------------------------------------------

struct RealtimeSocket::Impl {
    ssl::context ctx{ssl::context::tls_client};
    std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buffer;
    std::chrono::milliseconds send_timeout{std::chrono::seconds{15}};
    bool send_timed_out = false;

    void close_now() {
        if (!ws) return;
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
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

using Steady = std::chrono::steady_clock;

// A value handed from another thread to a waiting one.
template <class T>
struct Handoff {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mutex

    void put(T v) {
        {
            std::lock_guard lock(mutex);
            if (!value) value.emplace(std::move(v));
        }
        cv.notify_all();
    }
    // Waits for the value until `deadline` (real time) or `stop`.
    std::optional<T> take(Steady::time_point deadline, const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        wait_until(lock, cv, *system_clock(), deadline, stop, [&] { return value.has_value(); });
        return std::exchange(value, std::nullopt);
    }
};

constexpr const char* kCancelled = "连接已取消";

// The addresses of `host`: an address as it stands, else the system
// resolver's answer. The lookup runs on the blocking pool; the caller waits
// for it until `deadline` or `stop` and a lookup given up finishes there on
// its own, so a resolver that never answers holds nobody.
std::expected<std::vector<std::string>, RealtimeError> lookup_within(const std::string& host,
                                                                     const std::string& port,
                                                                     Steady::time_point deadline,
                                                                     const std::stop_token& stop) {
    using Kind = RealtimeError::Kind;
    boost::system::error_code ec;
    if (auto a = asio::ip::make_address(host, ec); !ec)
        return std::vector<std::string>{a.to_string()};
    using Answer = std::expected<std::vector<std::string>, RealtimeError>;
    auto found = std::make_shared<Handoff<Answer>>();
    detail::post_blocking([found, host, port] {
        asio::io_context local;
        tcp::resolver resolver(local);
        boost::system::error_code e;
        auto results = resolver.resolve(host, port, e);
        if (e) {
            found->put(std::unexpected(error(Kind::Connect, "解析失败", e)));
            return;
        }
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
        found->put(std::move(out));
    });
    auto answer = found->take(deadline, stop);
    if (answer) return std::move(*answer);
    if (stop.stop_requested()) return std::unexpected(RealtimeError{Kind::Connect, kCancelled});
    return std::unexpected(RealtimeError{Kind::Timeout, "解析超时"});
}

}  // namespace

asio::awaitable<std::expected<RealtimeSocket, RealtimeError>> RealtimeSocket::connect(
    std::string url, RealtimeOptions opts) {
    using Kind = RealtimeError::Kind;
    auto target = parse_wss(url);
    if (!target) co_return std::unexpected(RealtimeError{Kind::Connect, "地址无效"});
    if (target->port.size() > 5 || std::stoul(target->port) > 65535)
        co_return std::unexpected(RealtimeError{Kind::Connect, "地址无效"});
    auto impl = std::make_shared<Impl>();
    boost::system::error_code ec;
    trust_peers(impl->ctx, ec);
    if (ec) co_return std::unexpected(error(Kind::Connect, "证书库不可用", ec));

    const auto deadline = Steady::now() + opts.connect_timeout;
    if (opts.addresses.empty()) {
        auto found = co_await run_blocking(
            [&] { return lookup_within(target->host, target->port, deadline, {}); });
        if (!found) co_return std::unexpected(found.error());
        opts.addresses = std::move(*found);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : opts.addresses) {
        boost::system::error_code addr_ec;
        auto addr = asio::ip::make_address(a, addr_ec);
        if (!addr_ec)
            endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoul(target->port)));
    }
    if (endpoints.empty()) co_return std::unexpected(RealtimeError{Kind::Connect, "解析失败"});

    auto ex = co_await asio::this_coro::executor;
    impl->ws.emplace(ex, impl->ctx);
    impl->send_timeout = opts.send_timeout;
    auto& ws = *impl->ws;
    auto& tcp_layer = beast::get_lowest_layer(ws);
    // What is left of the time-out after the lookup bounds the rest.
    tcp_layer.expires_at(deadline);
    auto kind_of = [](const boost::system::error_code& e) {
        return e == beast::error::timeout ? Kind::Timeout : Kind::Connect;
    };

    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(kind_of(ec), "连接失败", ec));
    // Frames are small and each waits for its answer: no holding one back
    // until the previous is acknowledged.
    boost::system::error_code nodelay_ec;
    tcp_layer.socket().set_option(tcp::no_delay(true), nodelay_ec);

    // TLS: the chain against the trusted store and the name (or address) asked for.
    expect_peer_name(ws.next_layer(), target->host);
    co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error(kind_of(ec), "TLS 握手失败", ec));

    ws.read_message_max(opts.max_message);
    co_await ws.async_handshake(host_header(target->host, target->port, true), target->path,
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
    // A send that has not gone out by its deadline closes the connection,
    // which ends the write (and the reads) with an error.
    asio::steady_timer deadline(co_await asio::this_coro::executor, impl->send_timeout);
    deadline.async_wait([weak = std::weak_ptr<Impl>(impl)](const boost::system::error_code& e) {
        auto i = weak.lock();
        if (e || !i) return;
        i->send_timed_out = true;
        i->close_now();
    });
    impl->ws->text(true);
    co_await impl->ws->async_write(asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (impl->send_timed_out)
        co_return std::unexpected(RealtimeError{RealtimeError::Kind::Write, "发送超时"});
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
    if (impl_) impl_->close_now();
}

// ---- blocking channel connections ----------------------------------------------------

std::size_t realtime_queue_limit(std::size_t max_message) {
    return std::max<std::size_t>(std::size_t{64} << 20, 2 * max_message);
}

// The connection's event loop, run by the thread that uses the channel: a
// read, a send or the open runs the loop on the calling thread until it has
// what it waits for. No thread of its own: a heartbeat costs its timer's end
// and its reply's arrival, with no hand-over between threads. Only the
// calling thread touches `io`, `sock` and `room`; `mutex` guards the queue,
// which queue_stats() reads from anywhere.
struct RealtimeChannel::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::shared_ptr<RealtimeSocket> sock;
    asio::steady_timer room{io, Steady::time_point::max()};  // cancelled when room is made
    std::size_t max_message = kRealtimeMaxMessage;
    std::chrono::milliseconds send_timeout{std::chrono::seconds{15}};

    mutable std::mutex mutex;
    std::deque<PhxIncoming> frames;  // guarded by mutex
    RealtimeQueueStats stats;        // guarded by mutex

    ~Impl() {
        // The socket's operations end with an error, and their coroutines with
        // them, before the loop goes.
        if (sock) sock->close();
        for (int i = 0; i < 8 && !io.stopped() && io.poll() > 0; ++i) {
        }
        work.reset();
        io.stop();
    }

    // Runs the loop on the calling thread until `done()` holds, `clock`
    // reaches `deadline`, or `stop` is requested; returns done(). The timer
    // and the stop wake the loop through callbacks, so an idle wait sleeps.
    bool drive(const Clock& clock, MonoTime deadline, const std::stop_token& stop,
               const std::function<bool()>& done) {
        if (done()) return true;
        if (stop.stop_requested() || clock.mono() >= deadline) return false;
        // On real time the loop keeps the deadline itself (one wake-up, its
        // end); other clocks end the wait with a callback of theirs.
        const bool real_time = &clock == system_clock().get();
        auto wake = [ex = io.get_executor()] { asio::post(ex, [] {}); };
        std::optional<asio::steady_timer> timer;
        std::unique_ptr<ClockWait> clock_wait;
        if (real_time) {
            timer.emplace(io, deadline);
            timer->async_wait([](const boost::system::error_code&) {});
        } else {
            clock_wait = clock.at(deadline, wake);
        }
        std::stop_callback on_stop(stop, wake);
        for (;;) {
            if (done()) return true;
            if (stop.stop_requested() || clock.mono() >= deadline) break;
            if (io.stopped()) io.restart();
            io.run_one();
        }
        return done();
    }

    // Runs `op` on the loop until it ends, `deadline` (real time) or `stop`;
    // nothing when neither came. A throw gives `failed()`.
    template <class T>
    std::optional<T> run_op(std::function<asio::awaitable<T>()> op, std::function<T()> failed,
                            Steady::time_point deadline, const std::stop_token& stop) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(
            io, [out, op = std::move(op)]() -> asio::awaitable<void> { *out = co_await op(); },
            [out, failed = std::move(failed)](std::exception_ptr e) {
                if (e) *out = failed();
            });
        drive(*system_clock(), deadline, stop, [&] { return out->has_value(); });
        return std::exchange(*out, std::nullopt);
    }

    bool has_room() const { return stats.bytes + max_message <= stats.limit; }

    asio::awaitable<void> read_loop(std::shared_ptr<RealtimeSocket> s) {
        for (;;) {
            // Another whole message must fit; until it does, what the peer
            // sends stays in the kernel's buffers and TCP holds the peer back.
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    stats.reader_held = !has_room();
                    if (!stats.reader_held) break;
                }
                room.expires_at(Steady::time_point::max());
                boost::system::error_code ec;
                co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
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
                std::lock_guard lock(mutex);
                stats.bytes += f.data.size();
                stats.peak_bytes = std::max(stats.peak_bytes, stats.bytes);
                frames.push_back(std::move(f));
            }
            if (last) co_return;
        }
    }

    bool has_frame() const {
        std::lock_guard lock(mutex);
        return !frames.empty();
    }
};

RealtimeChannel::RealtimeChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealtimeChannel::~RealtimeChannel() = default;

std::expected<std::unique_ptr<RealtimeChannel>, PhxConnectError> RealtimeChannel::open(
    const std::string& url, RealtimeOptions opts, std::size_t queue_limit, std::stop_token stop) {
    using Result = std::expected<RealtimeSocket, RealtimeError>;
    const auto deadline = Steady::now() + opts.connect_timeout;
    auto refused = [](const RealtimeError& e) {
        return std::unexpected(PhxConnectError{e.kind == RealtimeError::Kind::Timeout, e.message});
    };
    // The lookup runs on the blocking pool, not on the loop: one given up
    // must not hold the loop (nor its teardown) until the resolver answers.
    if (opts.addresses.empty()) {
        if (auto target = parse_wss(url)) {
            auto found = lookup_within(target->host, target->port, deadline, stop);
            if (!found) return refused(found.error());
            opts.addresses = std::move(*found);
        }
    }
    opts.connect_timeout =
        std::max(std::chrono::milliseconds{0},
                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()));
    auto impl = std::make_unique<Impl>();
    impl->max_message = opts.max_message;
    impl->stats.limit = queue_limit > 0 ? queue_limit : realtime_queue_limit(opts.max_message);
    impl->send_timeout = opts.send_timeout;
    // The connect ends by its own time-out; the second is only a backstop.
    auto r = impl->run_op<Result>(
        [url, opts]() { return RealtimeSocket::connect(url, opts); },
        [] {
            return Result(std::unexpected(RealtimeError{RealtimeError::Kind::Connect, "内部错误"}));
        },
        deadline + std::chrono::seconds{1}, stop);
    if (!r) {
        if (stop.stop_requested()) return std::unexpected(PhxConnectError{false, kCancelled});
        return std::unexpected(PhxConnectError{true, "连接超时"});
    }
    if (!*r) return refused(r->error());
    impl->sock = std::make_shared<RealtimeSocket>(std::move(**r));
    asio::co_spawn(impl->io, impl->read_loop(impl->sock), asio::detached);
    return std::unique_ptr<RealtimeChannel>(new RealtimeChannel(std::move(impl)));
}

std::optional<std::string> RealtimeChannel::send_text(std::string_view text) {
    using Sent = std::optional<std::string>;
    auto* impl = impl_.get();
    auto r = impl->run_op<Sent>(
        [impl, t = std::string(text)]() -> asio::awaitable<Sent> {
            if (!impl->sock) co_return Sent("连接未就绪");
            auto sent = co_await impl->sock->send_text(t);
            co_return sent ? std::nullopt : Sent(sent.error().message);
        },
        [] { return Sent("内部错误"); },
        Steady::now() + impl->send_timeout + std::chrono::seconds{1}, {});
    return r ? *r : Sent("发送超时");
}

std::optional<PhxIncoming> RealtimeChannel::read(const Clock& clock, MonoTime deadline,
                                                 const std::stop_token& stop) {
    auto* impl = impl_.get();
    // With a deadline already passed, what the loop has ready still counts.
    if (!impl->has_frame()) {
        if (impl->io.stopped()) impl->io.restart();
        impl->io.poll();
    }
    if (!impl->drive(clock, deadline, stop, [impl] { return impl->has_frame(); }))
        return std::nullopt;
    std::unique_lock lock(impl->mutex);
    auto f = std::move(impl->frames.front());
    impl->frames.pop_front();
    impl->stats.bytes -= f.data.size();
    const bool wake = impl->stats.reader_held && impl->has_room();
    lock.unlock();
    if (wake) impl->room.cancel();
    return f;
}

RealtimeQueueStats RealtimeChannel::queue_stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

PhxConnector realtime_connector(std::size_t max_message) {
    return [max_message](
               const std::string& url, std::chrono::seconds timeout,
               std::stop_token stop) -> std::expected<std::unique_ptr<PhxSocket>, PhxConnectError> {
        RealtimeOptions opts;
        opts.connect_timeout = timeout;
        opts.max_message = max_message;
        auto ch = RealtimeChannel::open(url, std::move(opts), 0, std::move(stop));
        if (!ch) return std::unexpected(ch.error());
        return std::unique_ptr<PhxSocket>(std::move(*ch));
    };
}

}  // namespace plenwarth::cloud
