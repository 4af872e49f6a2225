#pragma once
// The local WebSocket server: the server thread, the accept loop, port
// takeover, and one connection task per page.
//
// Each connection runs on its own strand: a reader (one request at a time,
// answered by the dispatcher on the strand when nothing in it may block, else
// on the blocking pool), an event pump (the station event bus) and one writer
// draining the 64-frame outbound queue.
// Inputs are bounded: a time limit on the handshake, on an idle connection
// that has not yet passed a token check, a cap on open connections, and the
// message size limits below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "logging/port_owner.hpp"

namespace plenwarth {

class HubState;

inline constexpr std::size_t kWsMaxMessage = 64u << 20;  // largest message read
inline constexpr std::size_t kWsOutboundCapacity = 64;   // frames per connection

struct WsServerOptions {
    bool lan_mode = false;              // all interfaces instead of 127.0.0.1
    std::optional<std::uint16_t> port;  // default: ws_port(); 0 picks a free port
    std::chrono::milliseconds handshake_timeout{10'000};
    // A connection that has not yet passed a token check is closed after this
    // long without a frame from the page.
    std::chrono::milliseconds unauthenticated_idle{300'000};
    std::size_t max_connections = 256;  // further connections are closed at once
    std::size_t io_threads = 2;
    std::size_t blocking_threads = 8;  // dispatcher and blocking lookups
    // Graceful takeover: rounds of (pause, re-bind).
    int takeover_rounds = 20;
    std::chrono::milliseconds takeover_pause{500};
    // Who holds a taken port, and the close request to an older build; empty:
    // lookup_port_owner and request_graceful_close (tests put stand-ins here).
    std::function<PortOwnerInfo(std::uint16_t)> lookup_owner;
    std::function<bool(std::uint32_t)> request_close;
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
