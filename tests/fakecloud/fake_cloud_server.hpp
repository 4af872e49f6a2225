/*
 * Runs a small HTTP/1.1 and WebSocket server as coroutines on one io thread, over a plain or a TLS
 * stream. accept_loop spawns a session per connection, and serve reads its requests in turn, hands
 * ordinary ones to the router and plays out the returned fault while answering. A realtime upgrade
 * leaves that loop for good: ws_reader and ws_writer then run side by side, linked by the queue in
 * WsState, until one of them ends. The traffic counters and the connection list are guarded by
 * cloud.mu, which is not held across a co_await here; WsState needs no lock because only the io
 * thread touches it.
 */
#pragma once
// The fake cloud's transport: HTTP/1.1 over TCP or TLS on 127.0.0.1, and
// the realtime endpoint's WebSocket. Requests go to the router
// (Impl::dispatch); realtime messages to Impl::realtime_message.
// Included by fake_cloud_server.cpp (plain TCP, the server's life) and
// fake_cloud_tls.cpp (TLS), so each compiles the coroutines for one stream.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include "fakecloud/fake_cloud_impl.hpp"

namespace plenwarth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a client that hangs up leads to a plain co_return.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Member order is lifetime order: acceptor is built on io, and coroutines still suspended when io
// is destroyed go with it, while ssl_ctx still exists.
struct FakeCloud::Impl::Server {
    explicit Server(Impl& c) : cloud(c) {}

    Impl& cloud;
    std::optional<ssl::context> ssl_ctx;  // outlives the io_context and every session
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Has to be joined, as stop() does, before the Server is destroyed: destroying a joinable
    // std::thread terminates the program.
    std::thread thread;

    // Counts a TLS connection by the service its first request went to.
    void count_connection_service(std::string_view target) {
        // serve calls this for a connection's first request only, so a kept-alive connection
        // counts once, whatever it asks for later.
        const bool data_service = target.starts_with("/rest/v1/") ||
                                  target.starts_with("/storage/v1/") ||
                                  target.starts_with("/realtime/v1/");
        if (!ssl_ctx || !data_service) return;
        std::lock_guard lock(cloud.mu);
        ++cloud.traffic.data_service_tls_connections;
    }

    // Waits for `hold` (at most `limit`) on a thread of its own; the io
    // thread serves the other connections meanwhile. The cancel is posted to
    // the one io thread, which reaches the timer's wait first.
    asio::awaitable<void> hold_answer(std::shared_future<void> hold,
                                      std::chrono::milliseconds limit) {
        auto ex = co_await asio::this_coro::executor;
        // Shared with the waiter because its posted cancel may run after this coroutine has
        // finished, namely when the timer expired by itself. With a limit of 5 s and a hold
        // released after 1 s, the cancel ends the wait after about 1 s.
        auto timer = std::make_shared<asio::steady_timer>(ex, limit);
        std::jthread waiter([hold, limit, timer, ex] {
            hold.wait_for(limit);
            asio::post(ex, [timer] { timer->cancel(); });
        });
        co_await timer->async_wait(use_tuple);
    }

    // Answers requests on one connection until an error, a fault that ends it, an upgrade or a
    // request without keep-alive. The stream is borrowed: returning from here lets the caller's
    // frame destroy it, and that closes the connection.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Lives outside the loop because a read may take in the start of the next request, which
        // the next pass must still find here.
        beast::flat_buffer buf;
        for (int n = 0; n < 10'000; ++n) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(16u << 20);
            auto [ec, bytes] = co_await http::async_read(stream, buf, parser, use_tuple);
            if (ec) co_return;
            auto req = parser.release();
            {
                std::lock_guard lock(cloud.mu);
                cloud.traffic.bytes_in += bytes;
            }
            if (n == 0)
                count_connection_service(
                    std::string_view(req.target().data(), req.target().size()));
            // Checked before dispatch, so an upgrade never reaches the router. The HTTP loop ends
            // afterwards even if the upgrade was refused.
            if (websocket::is_upgrade(req) && req.target().starts_with("/realtime/v1/websocket")) {
                co_await upgrade(stream, std::move(req));
                co_return;
            }
            FakeRequest fr = to_fake(req);
            std::vector<std::string> segs;
            // Segments come percent-decoded and without the query: "/rest/v1/items?id=eq.1" gives
            // rest, v1, items. A target that does not parse leaves `segs` empty and is still
            // dispatched.
            if (auto u = boost::urls::parse_origin_form(fr.target))
                for (auto s : u->segments()) segs.push_back(s);
            // The faults below act on a response that is already made, so a dropped or cut answer
            // does not undo what dispatch did. Their order matters: the waits come first, then the
            // faults that replace the normal answer.
            auto [resp, fault] = cloud.dispatch(fr, segs);
            if (fault.delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(fault.delay);
                co_await t.async_wait(use_tuple);
            }
            // Runs on the io thread, so other connections stand still until it returns.
            if (fault.before_answer) fault.before_answer();
            if (fault.hold.valid()) co_await hold_answer(fault.hold, fault.hold_limit);
            if (fault.drop) co_return;
            if (fault.stream_bytes > 0) {
                co_await stream_chunked(stream, fault.stream_bytes);
                co_return;
            }
            if (fault.truncate_body) {
                // Written by hand because the length must be false. A body of 200 bytes announces
                // 300 and sends 100, then the connection ends, so the client sees the body break
                // off. The extra 100 makes even an empty body fall short.
                std::string raw =
                    fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                                resp.status, resp.content_type, resp.body.size() + 100,
                                resp.body.substr(0, resp.body.size() / 2));
                co_await asio::async_write(stream, asio::buffer(raw), use_tuple);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(resp.status),
                                                  req.version()};
            // An empty 204 has no content to describe, so it goes without a content type.
            if (!resp.body.empty() || resp.status != 204)
                res.set(http::field::content_type, resp.content_type);
            // set replaces a field of the same name, so a handler's own Content-Type wins over the
            // one above, and of two equal names the last one stays.
            for (const auto& [k, v] : resp.headers) res.set(k, v);
            res.body() = std::move(resp.body);
            res.keep_alive(req.keep_alive());
            // A chunked answer carries no Content-Length; otherwise prepare_payload derives it
            // from the body, which therefore has to be in place by now.
            if (fault.chunked)
                res.chunked(true);
            else
                res.prepare_payload();
            auto [wec, wbytes] = co_await http::async_write(stream, res, use_tuple);
            {
                std::lock_guard lock(cloud.mu);
                cloud.traffic.bytes_out += wbytes;
            }
            if (wec || !req.keep_alive()) co_return;
        }
    }

    // A 200 answer whose chunked body of `bytes` bytes is made as it goes.
    template <class Stream>
    asio::awaitable<void> stream_chunked(Stream& stream, std::size_t bytes) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (hec) co_return;
        // One block is reused for the whole body, so a huge answer costs little memory. A run of
        // opening brackets is JSON that never closes.
        const std::string piece(64u << 10, '[');
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            // Each chunk is its size in hex, the data and a line break. For 100000 bytes the loop
            // sends 65536 ("10000") and then 34464 ("86a0").
            const std::string chunk = fmt::format("{:x}\r\n", n) + piece.substr(0, n) + "\r\n";
            auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk), use_tuple);
            {
                // Counted before the error check, so bytes that went out ahead of a hang-up are
                // included.
                std::lock_guard lock(cloud.mu);
                cloud.traffic.bytes_out += written;
            }
            if (ec) co_return;
            left -= n;
        }
        // The zero-length chunk tells the client that the body is complete.
        co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), use_tuple);
    }

    static FakeRequest to_fake(const http::request<http::string_body>& req) {
        FakeRequest fr;
        fr.method = std::string(req.method_string());
        fr.target = std::string(req.target());
        fr.body = req.body();
        for (const auto& f : req) {
            std::string name(f.name_string());
            // Header names are case-insensitive in HTTP, so they are stored in one form. The
            // unsigned char matters because tolower is undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            fr.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        if (auto u = boost::urls::parse_origin_form(fr.target)) {
            fr.path = u->path();
            for (auto p : u->params()) {
                // A repeated key keeps its last value in `query`, while `params` keeps every pair
                // in order: "?n=gt.1&n=lt.9" leaves n as lt.9 in the first and both entries in the
                // second.
                fr.query[p.key] = p.value;
                fr.params.emplace_back(p.key, p.value);
            }
        } else {
            fr.path = fr.target;
        }
        return fr;
    }

    template <class Stream>
    asio::awaitable<void> plain_answer(Stream& stream, int status, std::string message) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json");
        json body = json::object();
        body["message"] = std::move(message);
        res.body() = body.dump();
        // Matches the callers, which end the connection right after this answer.
        res.keep_alive(false);
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        std::lock_guard lock(cloud.mu);
        cloud.traffic.bytes_out += n;
    }

    // The realtime endpoint: checks the key, then speaks Phoenix over the socket.
    template <class Stream>
    asio::awaitable<void> upgrade(Stream& stream, http::request<http::string_body> req) {
        FakeRequest fr = to_fake(req);
        // Set by hand, as the request does not pass through the router.
        fr.route = "GET /realtime/v1/websocket";
        const auto [fault, key_ok, refuse] = cloud.realtime_upgrade(fr);
        if (fault.delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(fault.delay);
            co_await t.async_wait(use_tuple);
        }
        // The checks run from strongest to weakest: a drop sends nothing, a fault status beats a
        // refusal, and a refusal beats a wrong key. All of them come before the handshake, so the
        // client gets a plain HTTP answer.
        if (fault.drop) co_return;
        if (fault.status) {
            co_await plain_answer(stream, *fault.status, "fault");
            co_return;
        }
        if (refuse) {
            co_await plain_answer(stream, 503, "realtime unavailable");
            co_return;
        }
        if (!key_ok) {
            co_await plain_answer(stream, 401, "Invalid API key");
            co_return;
        }
        websocket::stream<Stream&> ws(stream);
        ws.read_message_max(64u << 20);
        // Takes the request that serve has already read, since its bytes are gone from the stream.
        auto accepted = co_await ws.async_accept(req, use_tuple);
        if (std::get<0>(accepted)) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto conn = std::make_shared<RtConn>();
        auto st = std::make_shared<WsState>(ex);
        st->close_socket = close_of(ws);
        // Only queues and wakes the writer, which alone writes to the socket, so frames from
        // different pushers cannot overlap.
        conn->push = [st](Out o) {
            st->queue.push_back(std::move(o));
            st->signal.cancel();
        };
        conn->drop = [st] {
            // Set before the wake-up so that the writer leaves its loop. Closing the socket also
            // makes the reader's pending read fail.
            st->closed = true;
            if (st->close_socket) st->close_socket();
            st->signal.cancel();
        };
        {
            std::lock_guard lock(cloud.mu);
            ++cloud.traffic.ws_connections;
            cloud.rt_conns.push_back(conn);
        }
        using namespace asio::experimental::awaitable_operators;
        // The first of the two to return cancels the other, and both have ended when this line
        // completes.
        co_await (ws_reader(ws, conn) || ws_writer(ws, st));
        // Others may still hold `conn`, but `ws` dies with this frame and close_socket points into
        // it. Clearing the callbacks on the io thread lets later users find them empty.
        conn->push = nullptr;
        conn->drop = nullptr;
        st->close_socket = nullptr;
        std::lock_guard lock(cloud.mu);
        cloud.rt_conns.remove(conn);
    }

    // What the writer of one connection shares with its pushers (io thread only).
    struct WsState {
        // An expiry at the end of time means that only a cancel wakes the writer.
        explicit WsState(asio::any_io_executor ex)
            : signal(ex, asio::steady_timer::time_point::max()) {}
        std::deque<Out> queue;
        asio::steady_timer signal;
        bool closed = false;
        std::function<void()> close_socket;
    };

    template <class Ws>
    static std::function<void()> close_of(Ws& ws) {
        Ws* p = &ws;
        return [p] {
            boost::system::error_code ec;
            // Closes the TCP socket beneath any TLS layer, without a WebSocket close frame, so the
            // client sees an abrupt loss.
            beast::get_lowest_layer(*p).close(ec);
        };
    }

    template <class Ws>
    asio::awaitable<void> ws_writer(Ws& ws, std::shared_ptr<WsState> st) {
        auto& queue = st->queue;
        auto& signal = st->signal;
        auto& closed = st->closed;
        // Each pass sends what is queued, then waits for more; ends with the connection.
        while (!closed) {
            while (!queue.empty() && !closed) {
                Out o = std::move(queue.front());
                queue.pop_front();
                // The wait holds back everything queued behind this frame, so frames keep their
                // order. The connection may close meanwhile, which is why the send loop checks
                // `closed` again.
                if (o.delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    t.expires_after(o.delay);
                    co_await t.async_wait(use_tuple);
                }
                bool junk;
                {
                    std::lock_guard lock(cloud.mu);
                    junk = cloud.rt_fault.junk_frames;
                }
                std::vector<Out> frames;
                if (junk) {
                    frames.push_back(Out{"this is not json"});
                    // The explicit length is needed because the text starts with a zero byte,
                    // which would otherwise end it.
                    frames.push_back(Out{std::string("\x00\x01\x02", 3), true});
                    frames.push_back(Out{R"({"unrelated":[1,2,3]})"});
                    frames.push_back(Out{R"([{"event":"phx_reply"}])"});
                }
                const std::size_t repeat = o.repeat;
                frames.push_back(std::move(o));
                // Junk is repeated along with the real frame: with repeat 3, the group of five
                // goes out three times, 15 frames in all.
                for (std::size_t r = 0; r < repeat && !closed; ++r) {
                    for (auto& f : frames) {
                        ws.binary(f.binary);
                        auto [ec, n] = co_await ws.async_write(asio::buffer(f.text), use_tuple);
                        if (ec) co_return;
                        std::lock_guard lock(cloud.mu);
                        ++cloud.traffic.ws_frames_out;
                        cloud.traffic.bytes_out += n;
                    }
                }
            }
            if (closed) break;
            // A cancel that came during a write woke nobody, but its frame was found by the queue
            // check above. Nothing else runs on the io thread between that check and this wait, so
            // no push is missed.
            signal.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await signal.async_wait(use_tuple);
            if (ec && ec != asio::error::operation_aborted) co_return;
            // A push and the end of the reader both show up as operation_aborted. Only the latter
            // sets the coroutine's cancellation state, and then the writer must stop.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

    template <class Ws>
    asio::awaitable<void> ws_reader(Ws& ws, std::shared_ptr<RtConn> conn) {
        beast::flat_buffer buf;
        for (int received = 1; received <= 1'000'000; ++received) {
            auto [ec, n] = co_await ws.async_read(buf, use_tuple);
            if (ec) co_return;
            std::string text = beast::buffers_to_string(buf.data());
            // async_read appends to the buffer, so without this the next message would start with
            // the old one.
            buf.consume(buf.size());
            RealtimeFault fault;
            auto replies = cloud.realtime_message(*conn, text, n, fault);
            if (!replies) continue;
            for (auto& r : *replies)
                if (conn->push) conn->push(std::move(r));
            bool stall;
            {
                std::lock_guard lock(cloud.mu);
                // `fault` is a local copy; the lock is for `joined`, which mu guards.
                stall = fault.stall_after_join && conn->joined;
            }
            if (stall) {
                // The client's further frames stay in the buffers until they
                // fill; the connection lasts until it is dropped or cancelled.
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         asio::steady_timer::time_point::max());
                co_await never.async_wait(use_tuple);
                co_return;
            }
            // Negative means off. With 3, the drop follows the third message, and its queued
            // replies are not sent because the writer stops once `closed` is set. Messages that
            // are no JSON object count but skip this check, hence >= rather than ==.
            if (fault.drop_after_frames >= 0 && received >= fault.drop_after_frames) {
                if (conn->drop) conn->drop();
                co_return;
            }
        }
    }

    // One accepted connection: TLS first when the server has a context.
    asio::awaitable<void> session(tcp::socket sock);
    // The TLS handshake, then HTTP over it (fake_cloud_tls.cpp).
    asio::awaitable<void> serve_tls(tcp::socket sock);

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            // Closing the acceptor ends the loop through this error.
            if (ec) co_return;
            // Small frames answered one by one, as a real service sends them.
            boost::system::error_code nd_ec;
            sock.set_option(tcp::no_delay(true), nd_ec);
            {
                std::lock_guard lock(cloud.mu);
                ++cloud.traffic.connections;
            }
            asio::co_spawn(io, session(std::move(sock)), asio::detached);
        }
    }
};

}  // namespace plenwarth::test
