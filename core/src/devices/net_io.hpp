#pragma once
// Blocking TCP client with a time limit on every step, for raw printer ports.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace plenwarth {

struct NetError {
    bool timed_out = false;
    std::string text;  // the system's description (empty for a time-out)
};

class TcpConn {
public:
    // Resolves `host` and connects to the first address that answers, all
    // within `limit`.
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

}  // namespace plenwarth
