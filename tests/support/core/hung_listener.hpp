#pragma once
// A loopback listener that never accepts and never says a word: the kernel
// completes the connections (up to the backlog) and a client's request waits
// for an answer until its own time-out.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenwarth::test {

class HungListener {
public:
    HungListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
    }
    ~HungListener() {
        for (const int fd : taken_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    HungListener(const HungListener&) = delete;
    HungListener& operator=(const HungListener&) = delete;
    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The connections made since the last call: taken from the backlog and
    // kept open, as silent as before.
    std::size_t take_connections() {
        std::size_t n = 0;
        // Each turn takes one waiting connection; an empty backlog ends it.
        for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 0) == 1; p.revents = 0) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
            ++n;
        }
        return n;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> taken_;
};

}  // namespace plenwarth::test
