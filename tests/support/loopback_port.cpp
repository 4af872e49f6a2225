/*
 * Tests get a port from the station's own helper, or check one by binding it and closing the
 * socket at once.
 */
#include "support/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/loopback_port.hpp"

namespace plenwarth::test {

int free_loopback_port() { return plenwarth::free_loopback_port(); }

bool loopback_port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR, a connection still in TIME_WAIT on this port also makes the bind fail.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

}  // namespace plenwarth::test
