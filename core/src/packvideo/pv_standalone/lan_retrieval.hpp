#pragma once
// The LAN retrieval endpoint of standalone mode: plain HTTP/1.1 on the
// station's LAN port, one GET "/retrieval/{job}" with "Authorization: Bearer
// {token}" per connection, answered with the job's retrieval copy (or one of
// the short text answers of lan_request.hpp) and then closed.
//
// The server runs on its own thread and io_context; all of Asio stays in
// lan_retrieval.cpp. Every input is bounded:
// - at most `max_connections` connections at once, and at most
//   `max_per_source` of them from one source address; one more from a source
//   over its share is closed at once without a reply; one more while every
//   place is taken closes, without a reply, a connection that is not being
//   sent a copy (still waiting for its request, or answered with a refusal
//   and draining it): one of the source address whose connections were
//   closed so the most within the last minute, then of the one that holds
//   the most places, then the oldest. When every connection is being sent a
//   copy, the newcomer is closed itself. So neither silence nor one byte
//   holds a place against a host that asks for its copy, not even from many
//   addresses that hold one place each and open it again at once;
// - a source address that drew `unauthorized_limit` 401 answers within a
//   minute has its further connections closed at once, without a reply and
//   without the records file being read, until that minute has passed;
// - one read of at most 8 KiB is the whole request, and it must come within
//   `first_read_limit` or the connection is closed without a reply;
// - the copy is streamed from one descriptor (opened O_NOFOLLOW, a regular
//   file only) in 256 KiB pieces, Content-Length taken from that descriptor;
//   a file that ends early closes the connection; a reader that accepts no
//   byte for `stall_limit` is dropped, and so is one whose reply takes longer
//   than its size at `reply_floor_rate` plus `reply_grace`;
// - a reply sent whole is followed by a half-close, and what the client still
//   sends is read and discarded until it closes (at most `drain_limit` and
//   `drain_bytes`) before the connection is closed: closing with unread
//   request bytes would reset the connection and lose the reply's tail;
// - Range and every other header but the first authorization line are ignored.
//
// The records file is read for every request that passes the method and path
// checks, so a copy is fetchable from the moment its record is saved until it
// expires, its record is replaced or its file is gone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace plenwarth::pv_standalone {

inline constexpr std::uint16_t kLanRetrievalDefaultPort = 18444;

struct LanRetrievalOptions {
    // The standalone data directory: records in "standalone-retrievals.json",
    // copies in its folder "retrieval".
    std::filesystem::path data_dir;
    // The station binds all IPv4 interfaces; tests bind 127.0.0.1.
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = kLanRetrievalDefaultPort;  // 0 picks a free port
    std::size_t max_connections = 64;
    // Connections at once from one source address.
    std::size_t max_per_source = 8;
    // 401 answers to one source address within a minute before it is shut
    // out for the rest of that minute (judged on `clock`'s mono()).
    std::size_t unauthorized_limit = 10;
    // The request must arrive within this long after the accept.
    std::chrono::milliseconds first_read_limit{10'000};
    // A reader that takes no byte for this long is dropped.
    std::chrono::milliseconds stall_limit{30'000};
    // A reply's whole time: its size at this rate, plus the grace.
    std::uint64_t reply_floor_rate = 16u << 10;  // bytes a second
    std::chrono::milliseconds reply_grace{60'000};
    // After a whole reply: how long, and how many bytes, the client's rest
    // is read before the close.
    std::chrono::milliseconds drain_limit{2'000};
    std::size_t drain_bytes = 64u << 10;
    // Bytes per write of a copy.
    std::size_t chunk_bytes = 256u << 10;
    // Expiry is judged against this clock's now() (null: the system clock).
    std::shared_ptr<Clock> clock;
};

// A running endpoint. Destroying it (or stop()) closes the listener and every
// connection and joins its thread.
class LanRetrievalServer {
public:
    ~LanRetrievalServer();
    LanRetrievalServer(const LanRetrievalServer&) = delete;
    LanRetrievalServer& operator=(const LanRetrievalServer&) = delete;

    // Waits (up to `timeout`) until the listener is bound or has given up;
    // the bound port, or nothing when the bind failed.
    std::optional<std::uint16_t> wait_bound(
        std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Whether the listener has ended (bind failure or stop()).
    bool finished() const;
    // Connections accepted and not yet closed (those over the limit included
    // until they are closed).
    std::size_t open_connections() const;
    // Waits (up to `timeout`) until exactly `count` connections are open;
    // whether they are.
    bool wait_open_connections(std::size_t count, std::chrono::milliseconds timeout);
    void stop();

    struct Impl;
    explicit LanRetrievalServer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the listener on its own thread and returns at once. A failed bind
// logs "standalone LAN 调取端点监听失败（端口 {}）：{}" (warning) and ends the
// listener for good; a bound one logs "standalone LAN 调取端点已监听 :{}".
// The supervisor keeps the handle for the life of the process.
std::unique_ptr<LanRetrievalServer> serve_lan_retrieval(LanRetrievalOptions options);

// A new LAN access token: 64 lowercase hex digits of 32 bytes from
// secure_random. Only its sha256_hex is stored.
std::string generate_lan_access_token();

}  // namespace plenwarth::pv_standalone
