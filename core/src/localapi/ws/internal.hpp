#pragma once
// The local WebSocket server's parts, shared by the sources of this folder
// alone: the strand-bound I/O types, a connection's place under the caps
// (`Lifeline`), the server's state (`WsServer::Impl`) and the steps one
// source hands to another. Asio and Beast stay inside this folder: no source
// outside it includes this header.
//
//   server.cpp      the server thread, binding and port takeover, the accept loop
//   admission.cpp   the caps: a place for a new connection, eviction, the
//                   limit on a connection without a token check
//   handshake.cpp   the request head, the Origin, the upgrade
//   connection.cpp  one connection's reader, event pump and writer
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/elastic_pool.hpp"
#include "base/listener_life.hpp"
#include "localapi/ws.hpp"

namespace plenwarth {

namespace ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Every coroutine here runs on a strand of the server's io_context (the
// accept loop's or a connection's), and its I/O objects are bound to that
// strand: the executor stays concrete from one await to the next, with no
// type-erased executor copied per operation.
using Strand = asio::strand<asio::io_context::executor_type>;
template <class T>
using Task = asio::awaitable<T, Strand>;
inline constexpr asio::use_awaitable_t<Strand> use_strand;
inline constexpr auto use_tuple = asio::as_tuple(use_strand);
using Socket = asio::basic_stream_socket<tcp, Strand>;
using WsStream = beast::websocket::stream<Socket>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

// "<address>:<port>", as the server's log lines show a peer.
std::string endpoint_text(const tcp::endpoint& ep);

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

// Clears a phase's close hook when the phase ends, however it ends.
struct CloseHook {
    Lifeline& life;
    ~CloseHook() { life.close_now = nullptr; }
};

}  // namespace ws_server

struct WsServer::Impl : ListenerLife {
    using Lifeline = ws_server::Lifeline;
    using Strand = ws_server::Strand;

    Impl(std::shared_ptr<HubState> s, WsServerOptions o)
        : state(std::move(s)),
          opts(std::move(o)),
          blocking(std::max<std::size_t>(1, opts.blocking_threads),
                   opts.max_connections + opts.max_unauthenticated + 8),
          serve_strand(boost::asio::make_strand(io)) {}

    std::shared_ptr<HubState> state;
    WsServerOptions opts;
    // Declared before the io_context: a connection task that never ran to its
    // end is destroyed with the io_context, and its clean-up still reaches
    // these.
    std::atomic<bool> stopping{false};
    // Bytes of the messages being read or parsed right now, all connections.
    std::atomic<std::size_t> message_bytes{0};
    // Bytes of the frames queued for pages or being written to them, all
    // connections; with message_bytes under opts.message_budget (see
    // wait_for_room in connection.cpp).
    std::atomic<std::size_t> outbound_bytes{0};
    // Every connection from accept to the end of its task, oldest first.
    std::map<std::uint64_t, std::shared_ptr<Lifeline>> live;  // guarded by mutex
    std::uint64_t next_seq = 0;                               // guarded by mutex

    boost::asio::io_context io;
    ElasticPool blocking;
    std::vector<std::thread> threads;
    // The accept loop and its listener (the listener only on this strand).
    Strand serve_strand;
    boost::asio::ip::tcp::acceptor* acceptor = nullptr;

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
        namespace asio = boost::asio;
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
            ws_server::use_strand, std::move(f));
    }
};

namespace ws_server {

using Impl = WsServer::Impl;

// admission.cpp

// Takes a place for a new connection, or nothing when no place may be given
// up (see admission.cpp for which connection makes room).
std::shared_ptr<Lifeline> admit_connection(Impl& impl, const Strand& strand);
// Asks a connection to close, from any thread.
void evict(const std::shared_ptr<Lifeline>& life);
// Closes a connection that has not passed a token check `limit` after it
// opened, whatever it sent meanwhile; ends early when the deadline is
// cancelled (token check passed, or the connection ended).
Task<void> unauthenticated_deadline(std::shared_ptr<Lifeline> life,
                                    std::chrono::milliseconds limit);

// handshake.cpp

struct Handshaken {
    WsStream ws;
    std::optional<std::string> origin;
};
// Reads the request head (bounded in size and time), records the Origin and
// upgrades; nothing when that failed (logged there). Its buffers and the
// request head end with it, not with the connection.
Task<std::optional<Handshaken>> handshake(Socket socket, const std::string& peer_text,
                                          const std::shared_ptr<HubState>& state, Impl& impl,
                                          const std::shared_ptr<Lifeline>& life);

// connection.cpp

// One connection from accept to its end: the handshake, then the reader,
// the event pump and the writer until any of them ends it. The error worth a
// log line, if any.
Task<error_code> handle_connection(Socket socket, tcp::endpoint peer,
                                   std::shared_ptr<HubState> state, Impl& impl,
                                   std::shared_ptr<Lifeline> life);

}  // namespace ws_server

}  // namespace plenwarth
