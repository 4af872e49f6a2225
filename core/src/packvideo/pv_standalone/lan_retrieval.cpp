#include "packvideo/pv_standalone/lan_retrieval.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/listener_life.hpp"
#include "base/owned_fd.hpp"
#include "packvideo/pv_standalone/lan_request.hpp"

namespace plenwarth::pv_standalone {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptPause{200};
constexpr std::chrono::minutes kStrikeWindow{1};
constexpr std::size_t kStrikeSources = 1024;

using Steady = std::chrono::steady_clock;

class UnservedEntry;

}  // namespace

struct LanRetrievalServer::Impl : ListenerLife {
    explicit Impl(LanRetrievalOptions o) : opts(std::move(o)) {
        if (!opts.clock) opts.clock = system_clock();
        if (opts.chunk_bytes == 0) opts.chunk_bytes = 256u << 10;
    }

    LanRetrievalOptions opts;
    // Before the io_context: connection tasks destroyed with it still count
    // themselves out here (under ListenerLife's mutex).
    std::size_t open = 0;  // guarded by mutex
    // Open connections per source address, and the 401 answers of each
    // source within its current minute.
    struct Strikes {
        MonoTime since;
        std::size_t count = 0;
    };
    std::map<asio::ip::address, std::size_t> per_source;  // guarded by mutex
    std::map<asio::ip::address, Strikes> strikes;         // guarded by mutex
    // The connections of each source closed to make room, within its
    // current minute.
    std::map<asio::ip::address, Strikes> evictions;  // guarded by mutex
    // The io thread's alone: the accepted connections that are not being
    // sent a copy (waiting for their request, or answered with a refusal),
    // oldest first; one of them gives its place to a newcomer when every
    // place is taken.
    std::list<UnservedEntry*> unserved;

    asio::io_context io;
    std::thread thread;

    // Whether the source has used up its 401 answers for the current minute.
    bool shut_out(const asio::ip::address& source) {
        std::lock_guard lock(mutex);
        const auto it = strikes.find(source);
        if (it == strikes.end()) return false;
        if (opts.clock->mono() - it->second.since >= kStrikeWindow) {
            strikes.erase(it);
            return false;
        }
        return it->second.count >= opts.unauthorized_limit;
    }
    void note_unauthorized(const asio::ip::address& source) {
        std::lock_guard lock(mutex);
        note(strikes, source);
    }
    // One more event of `source` in its current minute (under the mutex).
    void note(std::map<asio::ip::address, Strikes>& of, const asio::ip::address& source) {
        const auto mono = opts.clock->mono();
        // Sources whose minute is over are forgotten once many are kept.
        if (of.size() >= kStrikeSources)
            std::erase_if(of,
                          [&](const auto& kv) { return mono - kv.second.since >= kStrikeWindow; });
        auto& s = of[source];
        if (s.count == 0 || mono - s.since >= kStrikeWindow) s = Strikes{mono, 0};
        ++s.count;
    }
    // The events of `source` in its current minute (under the mutex).
    std::size_t in_minute(const std::map<asio::ip::address, Strikes>& of,
                          const asio::ip::address& source, MonoTime mono) const {
        const auto it = of.find(source);
        if (it == of.end() || mono - it->second.since >= kStrikeWindow) return 0;
        return it->second.count;
    }
};

namespace {

using Impl = LanRetrievalServer::Impl;

// One accepted connection's place among the open ones.
class Slot {
public:
    Slot(Impl& impl, asio::ip::address source) : impl_(&impl), source_(std::move(source)) {
        std::lock_guard lock(impl.mutex);
        number_ = ++impl.open;
        from_source_ = ++impl.per_source[source_];
        impl.cv.notify_all();
    }
    Slot(Slot&& other) noexcept
        : impl_(std::exchange(other.impl_, nullptr)),
          source_(other.source_),
          number_(other.number_),
          from_source_(other.from_source_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (!impl_) return;
        std::lock_guard lock(impl_->mutex);
        --impl_->open;
        if (const auto it = impl_->per_source.find(source_);
            it != impl_->per_source.end() && --it->second == 0)
            impl_->per_source.erase(it);
        impl_->cv.notify_all();
    }
    // How many connections were open with this one when it was accepted, in
    // all and from its source address.
    std::size_t number() const { return number_; }
    std::size_t from_source() const { return from_source_; }
    const asio::ip::address& source() const { return source_; }

private:
    Impl* impl_;
    asio::ip::address source_;
    std::size_t number_ = 0;
    std::size_t from_source_ = 0;
};

// Ends a connection at once, without the kernel holding unsent bytes for a
// reader that stopped taking them.
void drop(tcp::socket& socket) {
    error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// A connection's entry among the unserved ones, from its accept until a copy
// is on its way to it (used on the io thread only).
class UnservedEntry {
public:
    UnservedEntry(Impl& impl, tcp::socket& socket, const asio::ip::address& source)
        : impl_(impl),
          socket_(socket),
          source_(source),
          it_(impl.unserved.insert(impl.unserved.end(), this)) {}
    ~UnservedEntry() { leave(); }
    UnservedEntry(const UnservedEntry&) = delete;
    UnservedEntry& operator=(const UnservedEntry&) = delete;
    const asio::ip::address& source() const { return source_; }
    // A copy is on its way (or the connection ends): no longer unserved.
    void leave() {
        if (it_ == impl_.unserved.end()) return;
        impl_.unserved.erase(it_);
        it_ = impl_.unserved.end();
    }
    // The connection goes at once, without a reply or the rest of its
    // refusal: every wait of its task then ends with an error.
    void evict() {
        leave();
        drop(socket_);
    }

private:
    Impl& impl_;
    tcp::socket& socket_;
    asio::ip::address source_;
    std::list<UnservedEntry*>::iterator it_;
};

// Closes an unserved connection to make room: one of the source whose
// connections were closed so the most within the last minute, among those
// one of the source that holds the most unserved places, and among those the
// oldest. So a host holding many places cannot push out, one by one, a host
// that holds few, and hosts that each hold one place and open it again as
// soon as it is closed push out one another, not a host that came for its
// copy. Only unserved places count as held: a host's last download, still
// closing when its next request comes, must not make that request the one
// to go (on a busy machine it did, and the eviction then counted against the
// host for the rest of the minute). False when there is none.
bool evict_for_newcomer(Impl& impl) {
    UnservedEntry* chosen = nullptr;
    std::map<asio::ip::address, std::size_t> held;
    for (const UnservedEntry* entry : impl.unserved) ++held[entry->source()];
    {
        std::lock_guard lock(impl.mutex);
        const auto mono = impl.opts.clock->mono();
        std::pair<std::size_t, std::size_t> most{};  // (evicted, held)
        for (UnservedEntry* entry : impl.unserved) {
            const std::pair rank{impl.in_minute(impl.evictions, entry->source(), mono),
                                 held[entry->source()]};
            if (!chosen || rank > most) {
                chosen = entry;
                most = rank;
            }
        }
        if (chosen) impl.note(impl.evictions, chosen->source());
    }
    if (!chosen) return false;
    chosen->evict();
    return true;
}

// How long a wait may last: `limit`, cut to what is left before `deadline`
// (zero once it has passed).
std::chrono::milliseconds bounded(std::chrono::milliseconds limit, Steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    return std::max(std::min(limit, left), std::chrono::milliseconds::zero());
}

// Ends a connection whose reply was sent whole: a half-close, so that the
// kernel sends what it still holds and then the end of the stream, then the
// client's unread rest (more header lines, a padded request) is read and
// discarded until the client closes, within the drain bounds. Closing with
// unread bytes would answer with a reset and drop the reply's tail.
asio::awaitable<void> finish(tcp::socket& socket, const Impl& impl) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        const auto until = Steady::now() + impl.opts.drain_limit;
        std::array<char, 4096> sink{};
        std::size_t taken = 0;
        // Each turn takes bytes or ends; time and byte bounds end the loop.
        while (taken < impl.opts.drain_bytes) {
            const auto left = bounded(impl.opts.drain_limit, until);
            if (left == std::chrono::milliseconds::zero()) break;
            asio::steady_timer timer(socket.get_executor(), left);
            auto r = co_await (socket.async_read_some(asio::buffer(sink), use_tuple) ||
                               timer.async_wait(use_tuple));
            if (r.index() != 0) break;
            auto [rec, n] = std::get<0>(r);
            if (rec || n == 0) break;
            taken += n;
        }
    }
    socket.close(ec);
}

// Writes all of `bytes`; false when the write fails, takes no byte for
// `limit` or passes `deadline`.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes,
                                std::chrono::milliseconds stall, Steady::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto limit = bounded(stall, deadline);
        if (limit == std::chrono::milliseconds::zero()) co_return false;
        asio::steady_timer timer(socket.get_executor(), limit);
        auto r = co_await (socket.async_write_some(asio::buffer(bytes.substr(done)), use_tuple) ||
                           timer.async_wait(use_tuple));
        if (r.index() != 0) co_return false;
        auto [ec, n] = std::get<0>(r);
        if (ec || n == 0) co_return false;
        done += n;
    }
    co_return true;
}

// Waits until the socket takes bytes again; false after `limit` or an error.
asio::awaitable<bool> wait_writable(tcp::socket& socket, std::chrono::milliseconds limit) {
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) ||
                       timer.async_wait(use_tuple));
    if (r.index() != 0) co_return false;
    co_return !std::get<0>(std::get<0>(r));
}

// Sends `size` bytes of the file from its start with sendfile, a chunk at a
// time, letting the other connections run between chunks. False when the
// file ends early, a send fails, the reader stalls or `deadline` passes.
asio::awaitable<bool> send_file(tcp::socket& socket, int fd, off_t size, const Impl& impl,
                                Steady::time_point deadline) {
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t offset = 0;
    while (offset < size) {
        const auto limit = bounded(impl.opts.stall_limit, deadline);
        if (limit == std::chrono::milliseconds::zero()) co_return false;
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(size - offset, impl.opts.chunk_bytes));
        const ssize_t n = ::sendfile(socket.native_handle(), fd, &offset, want);
        if (n > 0) {
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
            continue;
        }
        if (n == 0) co_return false;  // the file is shorter than it was
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        if (!co_await wait_writable(socket, limit)) co_return false;
    }
    co_return true;
}

// How long a reply of `size` bytes may take in all.
Steady::time_point reply_deadline(const Impl& impl, std::uint64_t size) {
    const auto rate = std::max<std::uint64_t>(impl.opts.reply_floor_rate, 1);
    const auto seconds = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(size / rate, 1ull << 40)));
    return Steady::now() + impl.opts.reply_grace + seconds;
}

asio::awaitable<void> handle_lan_conn(tcp::socket socket, Slot slot, Impl& impl) {
    // Until a copy is on its way the connection may give its place to a
    // newcomer: a connection that has sent a byte and drains its refusal
    // holds no more than a silent one.
    UnservedEntry unserved(impl, socket, slot.source());
    std::array<char, kLanRequestBuffer> buffer{};
    std::size_t got = 0;
    {
        asio::steady_timer timer(socket.get_executor(), impl.opts.first_read_limit);
        auto r = co_await (socket.async_read_some(asio::buffer(buffer), use_tuple) ||
                           timer.async_wait(use_tuple));
        if (r.index() != 0) {
            drop(socket);
            co_return;
        }
        auto [ec, n] = std::get<0>(r);
        if (ec || n == 0) {
            drop(socket);
            co_return;
        }
        got = n;
    }
    const LanRequest request = parse_lan_request(std::string_view(buffer.data(), got));
    const auto& data_dir = impl.opts.data_dir;
    LanDecision decision = judge_lan_request(
        request, [&] { return load_copies(data_dir); }, copies_dir(data_dir),
        impl.opts.clock->now());

    std::optional<OwnedFd> file;
    off_t size = 0;
    if (decision.answer == LanAnswer::Ok) {
        file.emplace(::open(decision.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (file->get() < 0 || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            decision.answer = LanAnswer::FileMissing;
            file.reset();
        } else {
            size = st.st_size;
        }
    }
    if (decision.answer == LanAnswer::Unauthorized) impl.note_unauthorized(slot.source());
    if (decision.answer != LanAnswer::Ok) {
        const std::string reply = lan_text_reply(decision.answer);
        if (co_await write_all(socket, reply, impl.opts.stall_limit,
                               reply_deadline(impl, reply.size())))
            co_await finish(socket, impl);
        else
            drop(socket);
        co_return;
    }
    unserved.leave();
    const auto& ok = lan_reply_text(LanAnswer::Ok);
    const std::string head =
        lan_reply_head(ok.status, ok.content_type, static_cast<std::uint64_t>(size));
    const auto deadline = reply_deadline(impl, static_cast<std::uint64_t>(size));
    if (co_await write_all(socket, head, impl.opts.stall_limit, deadline) &&
        co_await send_file(socket, file->get(), size, impl, deadline))
        co_await finish(socket, impl);
    else
        drop(socket);
}

asio::awaitable<void> serve(Impl& impl) {
    const auto port = impl.opts.port;
    auto fail = [&](const std::string& why) {
        spdlog::warn("standalone LAN 调取端点监听失败（端口 {}）：{}", port, why);
        impl.mark_finished();
    };
    error_code ec;
    const auto address = asio::ip::make_address(impl.opts.bind_address, ec);
    if (ec) {
        fail(ec.message());
        co_return;
    }
    tcp::acceptor acceptor(impl.io);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        fail(ec.message());
        co_return;
    }
    const auto bound = acceptor.local_endpoint(ec).port();
    spdlog::info("standalone LAN 调取端点已监听 :{}", bound);
    impl.mark_bound(bound);
    // Runs until stop(): every turn accepts one connection or pauses after a
    // failed accept (no descriptors left, say).
    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
        if (aec) {
            asio::steady_timer pause(impl.io, kAcceptPause);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        Slot slot(impl, pec ? asio::ip::address() : peer.address());
        if (slot.from_source() > impl.opts.max_per_source || impl.shut_out(slot.source())) {
            drop(socket);
            continue;
        }
        // Every place taken: an unserved connection gives way (it counts
        // until its task has ended, a moment later); with none, the newcomer
        // goes.
        if (slot.number() > impl.opts.max_connections && !evict_for_newcomer(impl)) {
            drop(socket);
            continue;
        }
        asio::co_spawn(impl.io, handle_lan_conn(std::move(socket), std::move(slot), impl),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               spdlog::warn("standalone LAN 调取连接异常结束：{}", ex.what());
                           }
                       });
    }
}

}  // namespace

LanRetrievalServer::LanRetrievalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LanRetrievalServer::~LanRetrievalServer() { stop(); }

std::optional<std::uint16_t> LanRetrievalServer::wait_bound(std::chrono::milliseconds timeout) {
    return impl_->wait_bound(timeout);
}

bool LanRetrievalServer::finished() const { return impl_->finished(); }

std::size_t LanRetrievalServer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

bool LanRetrievalServer::wait_open_connections(std::size_t count,
                                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == count; });
}

void LanRetrievalServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
    impl_->mark_finished();
}

std::unique_ptr<LanRetrievalServer> serve_lan_retrieval(LanRetrievalOptions options) {
    auto impl = std::make_unique<LanRetrievalServer::Impl>(std::move(options));
    auto& ref = *impl;
    asio::co_spawn(ref.io, serve(ref), [&ref](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::warn("standalone LAN 调取端点异常结束：{}", ex.what());
            }
        }
        ref.mark_finished();
    });
    ref.thread = std::thread([&ref] {
        // sendfile to a client that went away raises SIGPIPE on this thread,
        // which would end the whole station: blocked here, the send just
        // fails with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ref.io.run();
    });
    return std::make_unique<LanRetrievalServer>(std::move(impl));
}

std::string generate_lan_access_token() {
    std::array<std::uint8_t, 32> bytes{};
    secure_random(bytes);
    return hex_encode(bytes);
}

}  // namespace plenwarth::pv_standalone
