#include "devices/net_io.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace plenwarth {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::generic_category().message(e); }

// Waits for `events` until `deadline`: 1 ready, 0 timed out, -1 error (errno).
int wait_fd(int fd, short events, Clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc > 0) return 1;
    }
}

}  // namespace

std::expected<TcpConn, NetError> TcpConn::connect(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0)
        return std::unexpected(
            NetError{false, gai == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(gai)});
    NetError last{false, errno_text(ECONNREFUSED)};
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) {
            last = {false, errno_text(errno)};
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last = {false, errno_text(errno)};
            ::close(fd);
            continue;
        }
        if (rc != 0) {
            int w = wait_fd(fd, POLLOUT, deadline);
            if (w == 0) {
                ::close(fd);
                ::freeaddrinfo(res);
                return std::unexpected(NetError{true, {}});
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (w < 0)
                err = errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            if (err != 0) {
                last = {false, errno_text(err)};
                ::close(fd);
                continue;
            }
        }
        ::freeaddrinfo(res);
        return TcpConn(fd);
    }
    ::freeaddrinfo(res);
    if (Clock::now() >= deadline) return std::unexpected(NetError{true, {}});
    return std::unexpected(last);
}

TcpConn::TcpConn(TcpConn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConn::~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, NetError> TcpConn::write_all(std::string_view data,
                                                 std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::unexpected(NetError{false, "failed to write whole buffer"});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(NetError{false, errno_text(errno)});
        int w = wait_fd(fd_, POLLOUT, deadline);
        if (w == 0) return std::unexpected(NetError{true, {}});
        if (w < 0) return std::unexpected(NetError{false, errno_text(errno)});
    }
    return {};
}

std::expected<std::string, NetError> TcpConn::read_some(std::size_t max,
                                                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string buf(max, '\0');
    while (true) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(NetError{false, errno_text(errno)});
        int w = wait_fd(fd_, POLLIN, deadline);
        if (w == 0) return std::unexpected(NetError{true, {}});
        if (w < 0) return std::unexpected(NetError{false, errno_text(errno)});
    }
}

}  // namespace plenwarth
