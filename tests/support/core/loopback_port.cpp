#include "support/core/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "base/loopback_port.hpp"

namespace plenwarth::test {
namespace {

// The first port of the kernel's ephemeral range (32768 unless configured).
int ephemeral_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    if (in >> lo >> hi && lo > 0) return lo;
    return 32768;
}

}  // namespace

// Picked below the ephemeral range. The kernel hands out ports of that range
// for every bind to port 0 and as the local end of every outgoing connection,
// so with many tests at once a port picked there and passed to another
// process (a driver, a browser's inspector, the station) was now and then the
// local end of some test's connection before that process could bind it. No
// connection takes a port below the range; two tests picking the same one
// within the moment before it is bound is far rarer, as each process starts
// at a random place and steps on from there.
int free_loopback_port() {
    constexpr int kLowest = 10000;
    const int end = ephemeral_start();
    if (end - kLowest < 1000) return plenwarth::free_loopback_port();
    static std::atomic<unsigned> cursor{std::random_device{}()};
    const auto span = static_cast<unsigned>(end - kLowest);
    for (int i = 0; i < 1000; ++i) {
        const int port = kLowest + static_cast<int>(cursor.fetch_add(1) % span);
        if (loopback_port_free(port)) return port;
    }
    return plenwarth::free_loopback_port();
}

std::string with_closed_port(const std::string& url) {
    return url.substr(0, url.rfind(':') + 1) + std::to_string(free_loopback_port());
}

std::string closed_loopback_url() {
    return "http://127.0.0.1:" + std::to_string(free_loopback_port());
}

namespace {

// `step` (bind or connect) on a fresh TCP socket with 127.0.0.1:`port`:
// true when it succeeds. The socket is closed either way.
template <class Step>
bool loopback_step(int port, Step step) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = step(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool loopback_port_free(int port) { return loopback_step(port, ::bind); }

bool loopback_port_answers(int port) { return loopback_step(port, ::connect); }

}  // namespace plenwarth::test
