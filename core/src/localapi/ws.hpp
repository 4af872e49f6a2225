#pragma once
// The local WebSocket server: the server thread, the accept loop, port
// takeover, and one connection task per page.
//
// Each connection runs on its own strand: a reader (one request at a time,
// answered by the dispatcher on the strand when nothing in it may block, else
// on the blocking pool), an event pump (the station event bus) and one writer
// draining the 64-frame outbound queue. The reader writes an answer itself
// when nothing is queued or being written and the answer is small enough for
// the socket to take at once (`kWsInlineWrite`); otherwise the answer queues
// behind what is there, so frames leave in the order they came and the reader
// goes back to reading while a large answer waits on the page, until what
// waits for the page holds more than `kWsOutboundBytes`, or what waits for
// all pages (with the messages being read) more than the station-wide budget
// and something waits for this page. Whatever ends a
// connection (the page closing or resetting, a failed write, a limit, an
// eviction, stop()) ends all three and gives its place and its socket back.
//
// Inputs are bounded, and most tightly before a connection has passed a token
// check (anyone on the machine, or the LAN in LAN mode, can open one):
// - the handshake has a time limit, and a connection without a token check is
//   closed `unauthenticated_idle` after it opened, whatever it sends (pairing
//   and "hub.info" need no token and do not extend it);
// - a cap on all connections and a lower one on those without a token check;
//   at either cap a connection without a token check is closed to make room
//   (the oldest that never sent a message, else the oldest other one; never
//   a page being paired after "hub.pair_begin"), so a paired page can always
//   come back and a page being paired keeps its place;
// - a message may hold 64 KiB before a token check and 64 MiB after one (for
//   documents), a frame 32 MiB; and all messages being read at one time share
//   a station-wide budget, past which the connection that crosses it is closed;
// - messages above 64 KiB are parsed on the blocking pool, not on the network
//   threads that every page's answers go through.
// The blocking pool grows with demand (up to one thread per connection), so
// slow actions (a 30 s scale read, a status query, a pairing with the cloud)
// never hold up another page's request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "logging/port_owner.hpp"

namespace plenwarth {

class HubState;

inline constexpr std::size_t kWsMaxMessage = 64u << 20;  // largest message after a token check
inline constexpr std::size_t kWsMaxFrame = 32u << 20;    // largest single frame
// Largest message of a connection that has not passed a token check.
inline constexpr std::size_t kWsMaxMessageUnauthenticated = 64u << 10;
// Messages larger than this are parsed on the blocking pool.
inline constexpr std::size_t kWsInlineParse = 64u << 10;
// Answers up to this size are written by the reader itself (when nothing is
// queued or being written); larger ones go to the writer, so a page that
// sends its next message before reading a large answer is still read.
inline constexpr std::size_t kWsInlineWrite = 64u << 10;
inline constexpr std::size_t kWsOutboundCapacity = 64;  // frames per connection
// Bytes of the frames queued for one page (or being written to it) past which
// its reader reads no further message until the page has taken some; one
// frame alone may be larger.
inline constexpr std::size_t kWsOutboundBytes = 64u << 20;

struct WsServerOptions {
    bool lan_mode = false;              // all interfaces instead of 127.0.0.1
    std::optional<std::uint16_t> port;  // default: ws_port(); 0 picks a free port
    std::chrono::milliseconds handshake_timeout{10'000};
    // A connection that has not passed a token check is closed this long after
    // it opened; requests without a token do not extend it.
    std::chrono::milliseconds unauthenticated_idle{300'000};
    // All connections, handshakes included. At the cap a new connection takes
    // the place of the oldest one without a token check, or is closed at once
    // when every place holds a checked page.
    std::size_t max_connections = 256;
    // Connections without a token check (handshakes included); at this cap one
    // of them is closed for the new one (see above: silent ones first, pages
    // being paired never).
    std::size_t max_unauthenticated = 64;
    // Bytes of all messages being read (and parsed) at one time; a message
    // that crosses it closes its connection. The frames queued for all pages
    // count under it as well: past it, a connection with anything queued
    // reads its next message only once its page has taken some.
    std::size_t message_budget = 256u << 20;
    std::size_t io_threads = 2;
    // Threads of the blocking pool kept when idle; more start while all are
    // busy, up to one per possible connection.
    std::size_t blocking_threads = 8;
    // Graceful takeover: rounds of (pause, re-bind).
    int takeover_rounds = 20;
    std::chrono::milliseconds takeover_pause{500};
    // Who holds a taken port, and the close request to an older build; empty:
    // lookup_port_owner and request_graceful_close (tests put stand-ins here).
    std::function<PortOwnerInfo(std::uint16_t)> lookup_owner;
    std::function<bool(std::uint32_t)> request_close;
    // Called on a network thread each time a connection's reader stops
    // reading until its page takes what is queued for it (tests).
    std::function<void()> reader_paused;
};

// A running server with an owner (tests, benchmarks, the forced takeover):
// stop() ends it and waits for its threads.
class WsServer {
public:
    // Starts the server threads and returns at once; serve() runs there.
    static std::unique_ptr<WsServer> start(std::shared_ptr<HubState> state,
                                           WsServerOptions options = {});
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Waits (up to `timeout`) until serve() has bound its port or ended;
    // returns the bound port, or nothing when it did not bind.
    std::optional<std::uint16_t> wait_bound(
        std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Whether serve() has returned (bind failure, accept failure or stop).
    bool finished() const;
    // Ends the server: stops accepting, ends every connection, joins the threads.
    void stop();

    struct Impl;

private:
    explicit WsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Waits until the loopback `port` can be bound again: up to ten rounds of a
// 500 ms pause and one bind (released at once). Blocks up to about 5 s.
void wait_loopback_port_free(std::uint16_t port);

// The start-up's server thread: starts a server on its own detached thread
// that lives until serve() ends.
void spawn_ws_serve(std::shared_ptr<HubState> state, bool lan_mode);

}  // namespace plenwarth
