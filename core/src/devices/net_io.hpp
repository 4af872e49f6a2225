#pragma once
// Blocking TCP client with a time limit on every step, for raw printer ports.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

struct addrinfo;

namespace plenwarth {

struct NetError {
    bool timed_out = false;
    std::string text;  // the system's description (empty for a time-out)
};

class TcpConn {
public:
    // Resolves `host` and connects to the first address that answers, all
    // within `limit`: a name lookup that has not ended when the limit passes
    // is a time-out like a slow connect (the lookup itself finishes on a
    // helper thread, and its result is dropped).
    static std::expected<TcpConn, NetError> connect(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds limit);
    TcpConn(TcpConn&& other) noexcept;
    TcpConn& operator=(TcpConn&&) = delete;
    TcpConn(const TcpConn&) = delete;
    ~TcpConn();

    // Writes all of `data` within `limit`. A write that accepts no bytes is an
    // error ("failed to write whole buffer").
    std::expected<void, NetError> write_all(std::string_view data, std::chrono::milliseconds limit);
    // One read of up to `max` bytes within `limit`; empty when the peer closed.
    std::expected<std::string, NetError> read_some(std::size_t max,
                                                   std::chrono::milliseconds limit);

private:
    explicit TcpConn(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Test seam: the name lookup TcpConn::connect uses (getaddrinfo's contract);
// null restores getaddrinfo. The station never sets it. Thread-safe.
using NameLookup = std::function<int(const char* host, const char* service,
                                     const struct addrinfo* hints, struct addrinfo** res)>;
void set_name_lookup_for_testing(NameLookup lookup);

}  // namespace plenwarth
