// The floor of the start-up benchmark: a program that only listens on
// 127.0.0.1:$PLENWARTH_WS_PORT, accepts and closes connections, and ends on
// SIGTERM or SIGINT (or after a minute, so a lost one ends by itself).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
    const char* port_text = std::getenv("PLENWARTH_WS_PORT");
    const int port = port_text ? std::atoi(port_text) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "PLENWARTH_WS_PORT is not a port\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    // 600 waits of 100 ms: a minute at most.
    for (int i = 0; i < 600 && !g_stop; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
        }
    }
    ::close(fd);
    return 0;
}
