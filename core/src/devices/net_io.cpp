/*
 * Provides TCP connections whose connect, write and read each keep to a time limit. The sockets
 * are non-blocking: an operation tries its system call first and waits in wait_fd only when the
 * call would block. Each operation computes one deadline on entry, so retries and interruptions do
 * not extend it. A NetError is either a timeout with empty text or a failure with a description.
 */
#include "devices/net_io.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errno_text.hpp"

namespace plenwarth {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits for `events` until `deadline`: 1 ready, 0 timed out, -1 error (errno).
int wait_fd(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
        // Recomputed on each pass, so an interrupted poll resumes with the time that is left.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        // The cast above rounds down, so one is added to avoid waking early: 2.7 ms left becomes 2
        // and polls for 3. The cap keeps the value within int; when a capped poll ends without an
        // event, the loop checks the deadline again.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // An error or hang-up also counts as ready; the caller's next system call brings out the
        // reason.
        if (rc > 0) return 1;
    }
}

struct LookupHook {
    std::mutex mutex;
    NameLookup lookup;  // guarded by mutex; null: getaddrinfo
};
LookupHook& lookup_hook() {
    static LookupHook h;
    return h;
}

// One name lookup that the caller may stop waiting for.
struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;       // guarded by mutex
    bool abandoned = false;  // guarded by mutex: the caller left; the result is freed here
    int gai = 0;
    int err = 0;
    addrinfo* res = nullptr;
};

// The addresses of a host (owned by the caller when gai is 0), or why not.
struct Resolved {
    int gai = 0;
    int err = 0;
    addrinfo* res = nullptr;
    bool timed_out = false;
};
// Resolves host and port by `deadline`. Numeric addresses need no lookup;
// names are looked up on a helper thread, since getaddrinfo has no time limit
// of its own: when the deadline passes first the caller goes on (timed_out)
// and the helper frees the late result itself.
Resolved resolve_by(const std::string& host, std::uint16_t port, SteadyClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    NameLookup hook;
    {
        auto& h = lookup_hook();
        std::lock_guard lock(h.mutex);
        // Copied under the lock, so the lookup itself runs without holding it.
        hook = h.lookup;
    }
    if (!hook) {
        addrinfo numeric = hints;
        // With this flag getaddrinfo refuses names instead of looking them up, so the call does
        // not wait on the network. A failure only means that the host goes to the helper thread.
        // An installed hook skips this step and sees numeric hosts too.
        numeric.ai_flags = AI_NUMERICHOST;
        Resolved r;
        if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &r.res) == 0) return r;
    }
    // Shared by caller and helper, so it lives until the later of the two is done. The lambda
    // copies its other inputs for the same reason: this frame may be gone while it still runs.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, hook, host, service, hints] {
        addrinfo* res = nullptr;
        const int gai = hook ? hook(host.c_str(), service.c_str(), &hints, &res)
                             : ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        // errno belongs to the helper thread and may change with the next call, so it is saved
        // before locking.
        const int err = errno;
        std::lock_guard lock(lookup->mutex);
        if (lookup->abandoned) {
            if (gai == 0 && res) ::freeaddrinfo(res);
            return;
        }
        lookup->gai = gai;
        lookup->err = err;
        lookup->res = res;
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        // wait_until returns with the mutex held, so the helper sees either this flag or a caller
        // that took the result. Exactly one side ends up owning the address list.
        lookup->abandoned = true;
        return Resolved{.timed_out = true};
    }
    return Resolved{lookup->gai, lookup->err, lookup->res, false};
}

}  // namespace

void set_name_lookup_for_testing(NameLookup lookup) {
    auto& h = lookup_hook();
    std::lock_guard lock(h.mutex);
    h.lookup = std::move(lookup);
}

std::expected<TcpConn, NetError> TcpConn::connect(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    auto resolved = resolve_by(host, port, deadline);
    if (resolved.timed_out) return std::unexpected(NetError{true, {}});
    addrinfo* res = resolved.res;
    const int gai = resolved.gai;
    // EAI_SYSTEM means the actual reason is in errno, which the helper saved.
    if (gai != 0)
        return std::unexpected(
            NetError{false, gai == EAI_SYSTEM ? errno_text(resolved.err) : ::gai_strerror(gai)});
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
            // A connect in progress ends when the socket becomes writable, which happens on
            // failure too; SO_ERROR then tells which it was.
            int w = wait_fd(fd, POLLOUT, deadline);
            // All addresses share the deadline, so running out of time here ends the whole attempt
            // instead of moving to the next address.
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
        // The socket stays non-blocking, which write_all and read_some rely on to keep their
        // limits.
        return TcpConn(fd);
    }
    ::freeaddrinfo(res);
    // Past the deadline a timeout is reported, even if the last address failed for another reason.
    if (SteadyClock::now() >= deadline) return std::unexpected(NetError{true, {}});
    return std::unexpected(last);
}

TcpConn::TcpConn(TcpConn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConn::~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, NetError> TcpConn::write_all(std::string_view data,
                                                 std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a connection closed by the peer return EPIPE; otherwise SIGPIPE would
        // by default end the process.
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
        // Part of the data may already have been sent, and the error does not say how much.
        if (w == 0) return std::unexpected(NetError{true, {}});
        if (w < 0) return std::unexpected(NetError{false, errno_text(errno)});
    }
    return {};
}

std::expected<std::string, NetError> TcpConn::read_some(std::size_t max,
                                                        std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    std::string buf(max, '\0');
    while (true) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        // Returns whatever has arrived, up to `max` bytes, without waiting to fill the buffer. For
        // a non-zero `max`, an empty string means the peer closed its side.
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
