/*
 * Runs a WebSocket relay on an io thread of its own, and a viewer client on another, for tests to
 * drive from outside. Each accepted connection is one coroutine: it reads the upgrade, looks up
 * the token, pairs with the other side of its session, then runs a reader and a writer until one
 * of them ends. A reader hands its frames to the peer's queue, and the peer's writer sends them.
 * Connections, queues and timers belong to the io thread, so public calls post work to it; what
 * tests look at or wait for sits behind a mutex and a condition variable.
 */
#include "fakecloud/fake_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_pki.hpp"

namespace plenwarth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code in a tuple instead of throwing, so a closed
// socket or a cancelled timer is an ordinary result that the loops test.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Frames held per direction before the sending side is read no more.
constexpr std::size_t kHeldFrames = 4;
// Bounds the frame loops and also the wait loops inside them, so no loop here is endless by
// construction.
constexpr int kFramesMax = 100'000'000;

// A timer used as a wake-up signal: it does not expire by itself, so a wait on it ends when
// somebody cancels it. A cancel with nobody waiting is not remembered, so the waiter must test its
// condition and start the wait without suspending in between, on the same thread.
asio::steady_timer never_timer(const asio::any_io_executor& ex) {
    return asio::steady_timer(ex, asio::steady_timer::time_point::max());
}

// One frame on its way to a connection.
struct Out {
    enum class Kind { Data, Ping, Close, Drop };
    Kind kind = Kind::Data;
    std::string data;
    bool binary = false;
    // Read for Close alone; without a value the close frame goes out with no code.
    std::optional<std::uint16_t> code;
};

// One connection of the relay (io thread only).
struct Conn {
    explicit Conn(const asio::any_io_executor& ex)
        : signal(never_timer(ex)), room(never_timer(ex)) {}
    bool hub = false;
    // A viewer's connection carries the hub token here too, not its own, so both sides of a
    // session are found under the same key.
    std::string key;  // the session's hub token
    std::deque<Out> queue;
    asio::steady_timer signal;  // cancelled when the queue gets a frame
    asio::steady_timer room;    // cancelled when the queue gives one away
    bool closed = false;
    // Refers to the stream inside serve()'s frame, so it is set once the upgrade is accepted and
    // emptied before that frame goes; callers test it first.
    std::function<void()> drop_socket;
    // Weak, because the two sides point at each other and shared pointers would keep both alive
    // for good.
    std::weak_ptr<Conn> peer;

    // Does not look at the queue's length: the limit is kept by the reader before it calls this,
    // so frames injected by a test go in even when the queue is full.
    void push(Out o) {
        queue.push_back(std::move(o));
        signal.cancel();
    }
};

}  // namespace

struct FakeRelay::State {
    Options opts;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::thread thread;
    asio::steady_timer resume{never_timer(io.get_executor())};  // cancelled when reading resumes

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Session> sessions;                // guarded by mu
    std::vector<std::string> targets;             // guarded by mu
    bool hold = false;                            // guarded by mu
    bool stop_reading_hub = false;                // guarded by mu
    std::map<std::string, bool> hub_connected;    // guarded by mu
    std::map<std::string, std::uint16_t> closes;  // guarded by mu
    std::uint64_t hub_bytes = 0;                  // guarded by mu

    // io thread only: the connections by session (hub token).
    std::map<std::string, std::shared_ptr<Conn>> hubs, viewers;

    // The flag in the result is true when the token was the hub's. The session is copied out so
    // that the caller can use it without the lock. With duplicate tokens the session added first
    // wins.
    std::optional<std::pair<Session, bool>> find(const std::string& token) {
        std::lock_guard lock(mu);
        for (const auto& s : sessions) {
            if (s.hub_token == token) return std::pair{s, true};
            if (s.viewer_token == token) return std::pair{s, false};
        }
        return std::nullopt;
    }

    // Applies a change under mu and then wakes the waiting tests, whose predicates read the same
    // fields. `change` must not lock mu itself, since the mutex is not recursive.
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mu);
            change();
        }
        cv.notify_all();
    }

    // Gives each connection a coroutine of its own, so one that is held or stalled does not keep
    // the next from being accepted. An accept error, such as the closed acceptor, ends the loop.
    asio::awaitable<void> accept_loop() {
        for (int n = 0; n < 1'000'000; ++n) {
            auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            boost::system::error_code nd;
            sock.set_option(tcp::no_delay(true), nd);
            asio::co_spawn(io, connection(std::move(sock)), asio::detached);
        }
    }

    // The stream lives in this frame and serve() works on a reference to it, so the socket closes
    // when serve() returns.
    asio::awaitable<void> connection(tcp::socket sock) {
        if (tls) {
            ssl::stream<tcp::socket> s(std::move(sock), *tls);
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            co_await serve(s);
        } else {
            co_await serve(sock);
        }
    }

    // Takes a connection from its HTTP request to its end. The request is read by hand rather than
    // by the WebSocket accept, so that its target can be recorded, held or refused before any
    // upgrade is answered.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
        if (ec) co_return;
        const std::string target(req.target());
        bool held = false;
        // Recording the target and reading `hold` under one lock means that a test which sees the
        // target in the list knows the hold decision for it has been taken.
        note([&] {
            targets.push_back(target);
            held = hold;
        });
        if (held) {
            // Never answered; the client gives up or the relay ends.
            auto t = never_timer(co_await asio::this_coro::executor);
            co_await t.async_wait(use_tuple);
            co_return;
        }
        std::string token;
        bool relay_path = false;
        if (auto u = boost::urls::parse_origin_form(target)) {
            relay_path = u->path() == "/relay";
            // The parameters come percent-decoded. A repeated token overwrites the earlier one:
            // "/relay?token=a&token=b" looks up "b".
            for (auto p : u->params())
                if (p.key == "token") token = p.value;
        }
        // A wrong path, a plain HTTP request and an unknown token all end in the same 401 below.
        auto found = relay_path && websocket::is_upgrade(req) ? find(token) : std::nullopt;
        if (!found) {
            http::response<http::string_body> res{http::status::unauthorized, req.version()};
            res.body() = R"({"message":"unknown token"})";
            res.prepare_payload();
            co_await http::async_write(stream, res, use_tuple);
            co_return;
        }
        const auto& [session, is_hub] = *found;
        websocket::stream<Stream&> ws(stream);
        // 64u << 20 is 67,108,864 bytes (64 MiB). A longer message fails the read and so ends the
        // connection.
        ws.read_message_max(64u << 20);
        auto [aec] = co_await ws.async_accept(req, use_tuple);
        if (aec) co_return;
        // This happens before the connection is registered, so an expired hub does not count as
        // connected for wait_hub() and is not paired with a viewer.
        if (is_hub && session.expired) {
            co_await ws.async_close(websocket::close_reason(4401), use_tuple);
            beast::flat_buffer rest;
            // Reads off what the client may still send until the stream reports its end. The bound
            // of 16 keeps a client that goes on sending from holding the coroutine.
            for (int i = 0; i < 16; ++i) {
                auto [rec, rn] = co_await ws.async_read(rest, use_tuple);
                if (rec) break;
                rest.consume(rest.size());
            }
            co_return;
        }
        auto ex = co_await asio::this_coro::executor;
        auto conn = std::make_shared<Conn>(ex);
        conn->hub = is_hub;
        conn->key = session.hub_token;
        conn->drop_socket = [&ws] {
            boost::system::error_code e;
            beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, e);
            beast::get_lowest_layer(ws).close(e);
        };
        auto& mine = is_hub ? hubs : viewers;
        auto& theirs = is_hub ? viewers : hubs;
        // A second connection with the same token takes the place of the first in the map.
        mine[conn->key] = conn;
        if (is_hub) note([&] { hub_connected[conn->key] = true; });
        // Whichever side comes second finds the first one here and links both ways, so the order
        // in which hub and viewer connect does not matter.
        if (auto it = theirs.find(conn->key); it != theirs.end() && !it->second->closed) {
            conn->peer = it->second;
            it->second->peer = conn;
            if (session.auto_join) {
                // The notice is queued for the hub whichever side completed the pair.
                auto hub = is_hub ? conn : it->second;
                hub->push(Out{Out::Kind::Data, R"({"type":"peer_joined"})"});
            }
        }
        using namespace asio::experimental::awaitable_operators;
        // The operator ends when either coroutine ends and cancels the other. Reads happen in one
        // and writes in the other, which keeps to Beast's rule of at most one pending read and one
        // pending write per stream.
        co_await (reader(ws, conn) || writer(ws, conn));
        // The order matters: `closed` is set before `room` is cancelled, so a peer's reader
        // waiting for room wakes, sees the closed connection and stops waiting.
        conn->closed = true;
        conn->drop_socket = nullptr;
        conn->room.cancel();
        // The comparison keeps a connection that was replaced under the same key from removing its
        // successor.
        if (auto it = mine.find(conn->key); it != mine.end() && it->second == conn) mine.erase(it);
        if (is_hub) note([&] { hub_connected[conn->key] = false; });
    }

    template <class Ws>
    asio::awaitable<void> reader(Ws& ws, std::shared_ptr<Conn> conn) {
        beast::flat_buffer buf;
        for (int n = 0; n < kFramesMax; ++n) {
            // Tested before each read, so a read already pending when the test stops the relay
            // still delivers its message. Viewer connections skip this loop.
            for (int waits = 0; conn->hub && waits < kFramesMax; ++waits) {
                bool stopped;
                {
                    std::lock_guard lock(mu);
                    stopped = stop_reading_hub;
                }
                if (!stopped) break;
                resume.expires_at(asio::steady_timer::time_point::max());
                co_await resume.async_wait(use_tuple);
            }
            auto [ec, bytes] = co_await ws.async_read(buf, use_tuple);
            if (ec) {
                // A code is recorded when a close frame ended the connection; a socket that just
                // breaks off leaves no entry.
                if (ec == websocket::error::closed && conn->hub)
                    note([&] { closes[conn->key] = ws.reason().code; });
                co_return;
            }
            Out o{Out::Kind::Data, beast::buffers_to_string(buf.data()), !ws.got_text()};
            buf.consume(buf.size());
            // Counted as soon as the message is read, before the wait for room and whether or not
            // a viewer is there to get it.
            if (conn->hub && o.binary) note([&] { hub_bytes += o.data.size(); });
            auto peer = conn->peer.lock();
            // This wait carries back pressure from one side to the other. With 4 frames queued for
            // the peer, the fifth stays in `o` and nothing more is read from this connection, so
            // its sender's socket fills up. The wait also ends when the peer closes.
            for (int waits = 0;
                 peer && !peer->closed && peer->queue.size() >= kHeldFrames && waits < kFramesMax;
                 ++waits) {
                peer->room.expires_at(asio::steady_timer::time_point::max());
                co_await peer->room.async_wait(use_tuple);
            }
            // Without a live peer the frame is dropped, not kept for a viewer who connects later.
            if (peer && !peer->closed) peer->push(std::move(o));
        }
    }

    // Sends the queue in order, control frames included, so a close or a drop asked for by a test
    // takes effect after the frames queued before it.
    template <class Ws>
    asio::awaitable<void> writer(Ws& ws, std::shared_ptr<Conn> conn) {
        for (int n = 0; n < kFramesMax; ++n) {
            while (!conn->queue.empty()) {
                Out o = std::move(conn->queue.front());
                conn->queue.pop_front();
                // Room is signalled once the frame is taken out and before it is written, so the
                // peer's reader may refill the queue while this write is still pending.
                conn->room.cancel();
                if (o.kind == Out::Kind::Drop) {
                    if (conn->drop_socket) conn->drop_socket();
                    co_return;
                }
                if (o.kind == Out::Kind::Ping) {
                    auto [pec] = co_await ws.async_ping({}, use_tuple);
                    if (pec) co_return;
                    continue;
                }
                if (o.kind == Out::Kind::Close) {
                    websocket::close_reason reason;
                    if (o.code) reason = websocket::close_reason(*o.code);
                    co_await ws.async_close(reason, use_tuple);
                    // The reader sees the answer (or the end) and ends the connection.
                    auto t = never_timer(co_await asio::this_coro::executor);
                    co_await t.async_wait(use_tuple);
                    co_return;
                }
                ws.binary(o.binary);
                auto [ec, w] = co_await ws.async_write(asio::buffer(o.data), use_tuple);
                if (ec) co_return;
            }
            // The queue was just found empty and nothing has suspended since, so a push cannot
            // slip in unnoticed before the wait begins.
            conn->signal.expires_at(asio::steady_timer::time_point::max());
            co_await conn->signal.async_wait(use_tuple);
            // A push and the end of the reader both finish the wait with the same error, so the
            // cancellation state tells them apart: with none set, the loop goes back to the queue.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
};

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options opts) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.opts = opts;
    if (opts.tls) {
        const auto& pki = fake::test_pki();
        s.tls.emplace(ssl::context::tls_server);
        s.tls->use_certificate_chain_file(pki.cert.string());
        s.tls->use_private_key_file(pki.key.string(), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back, so several relays can run
    // at once.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    // The acceptor listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    s.thread = std::thread([st = state_.get()] { st->io.run(); });
}

FakeRelay::~FakeRelay() {
    auto& s = *state_;
    asio::post(s.io, [st = state_.get()] {
        boost::system::error_code ec;
        st->acceptor.close(ec);
        for (auto* m : {&st->hubs, &st->viewers})
            for (auto& [k, c] : *m)
                if (c->drop_socket) c->drop_socket();
    });
    s.io.stop();
    // The thread works on a raw pointer to the state, so it must be joined before the state is
    // released.
    if (s.thread.joinable()) s.thread.join();
    // Coroutines still suspended go with the io_context, on this thread.
}

unsigned short FakeRelay::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeRelay::url() const {
    return (state_->opts.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port());
}

// Must come before the client connects, since an upgrade with a token not yet listed gets the 401.
// Sessions are not used up: the same tokens serve a reconnect.
void FakeRelay::add_session(Session session) {
    state_->note([&] { state_->sessions.push_back(std::move(session)); });
}

void FakeRelay::set_unanswered_upgrade(bool hold) {
    state_->note([&] { state_->hold = hold; });
}

void FakeRelay::set_stop_reading_hub(bool stop) {
    state_->note([&] { state_->stop_reading_hub = stop; });
    // The timer belongs to the io thread, hence the post. The flag is changed first, because a
    // woken reader tests it again and would go back to waiting on the old value.
    if (!stop) asio::post(state_->io, [st = state_.get()] { st->resume.cancel(); });
}

// The lookup happens later on the io thread, so token and text travel by value. If no hub is
// registered by then, the text is dropped without a sign to the caller.
void FakeRelay::send_to_hub(const std::string& hub_token, std::string text) {
    asio::post(state_->io, [st = state_.get(), hub_token, text = std::move(text)]() mutable {
        if (auto it = st->hubs.find(hub_token); it != st->hubs.end())
            it->second->push(Out{Out::Kind::Data, std::move(text)});
    });
}

void FakeRelay::ping_hub(const std::string& hub_token) {
    // Beast handles the hub's pong inside the relay's pending read, so it is not forwarded to the
    // viewer as a message.
    asio::post(state_->io, [st = state_.get(), hub_token] {
        if (auto it = st->hubs.find(hub_token); it != st->hubs.end())
            it->second->push(Out{Out::Kind::Ping});
    });
}

void FakeRelay::close_hub(const std::string& hub_token, std::optional<std::uint16_t> code,
                          bool drop) {
    asio::post(state_->io, [st = state_.get(), hub_token, code, drop] {
        if (auto it = st->hubs.find(hub_token); it != st->hubs.end())
            it->second->push(Out{drop ? Out::Kind::Drop : Out::Kind::Close, {}, false, code});
    });
}

std::vector<std::string> FakeRelay::upgrade_targets() const {
    std::lock_guard lock(state_->mu);
    return state_->targets;
}

// Refused and held requests count as well, since the target is recorded before either decision.
bool FakeRelay::wait_upgrades(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->targets.size() >= n; });
}

bool FakeRelay::wait_hub(const std::string& hub_token, bool connected,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
        auto it = state_->hub_connected.find(hub_token);
        // A hub that has not been seen counts as not connected, so waiting for `false` on an
        // unknown token returns true at once.
        return (it != state_->hub_connected.end() && it->second) == connected;
    });
}

std::uint64_t FakeRelay::hub_bytes_in() const {
    std::lock_guard lock(state_->mu);
    return state_->hub_bytes;
}

std::optional<std::uint16_t> FakeRelay::hub_close_code(const std::string& hub_token) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->closes.find(hub_token);
    if (it == state_->closes.end()) return std::nullopt;
    return it->second;
}

// ---- the viewer -------------------------------------------------------------------------

namespace {

// Hides whether the stream is TLS or plain, so that the read loop and the write and close calls
// exist once for both.
struct ViewerSocket {
    virtual ~ViewerSocket() = default;
    virtual asio::awaitable<std::pair<boost::system::error_code, bool>> read(
        beast::flat_buffer& buf) = 0;
    virtual asio::awaitable<void> write_text(std::string text) = 0;
    virtual asio::awaitable<void> close() = 0;
};

template <class Ws>
struct ViewerSocketT final : ViewerSocket {
    template <class... A>
    explicit ViewerSocketT(A&&... a) : ws(std::forward<A>(a)...) {}
    Ws ws;
    asio::awaitable<std::pair<boost::system::error_code, bool>> read(
        beast::flat_buffer& buf) override {
        // Beast appends to the buffer, so the caller has to consume a message before it reads the
        // next.
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        co_return std::pair{ec, ws.got_text()};
    }
    // The text is taken by value so that it lives in the coroutine's frame until the write has
    // ended.
    asio::awaitable<void> write_text(std::string text) override {
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), use_tuple);
    }
    asio::awaitable<void> close() override {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }
};

}  // namespace

struct RelayViewer::Impl {
    asio::io_context io;
    // Keeps run() from returning while there is nothing to do, as between the thread's start and
    // the first coroutine.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::optional<ssl::context> tls;
    std::unique_ptr<ViewerSocket> socket;
    std::thread thread;
    asio::steady_timer resume{never_timer(io.get_executor())};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Set before the thread starts and not changed afterwards, so the read loop may use it without
    // thinking of the lock.
    bool keep = true;
    std::vector<Message> messages;  // guarded by mu
    std::uint64_t binary = 0;       // guarded by mu
    bool ended = false;             // guarded by mu
    bool reading = true;            // guarded by mu

    // Collects messages until the first error or close, which sets `ended` and finishes the loop.
    // Waiters are woken after each read, the failed one included.
    asio::awaitable<void> read_loop() {
        beast::flat_buffer buf;
        for (int n = 0; n < kFramesMax; ++n) {
            for (int waits = 0; waits < kFramesMax; ++waits) {
                {
                    std::lock_guard lock(mu);
                    if (reading) break;
                }
                resume.expires_at(asio::steady_timer::time_point::max());
                co_await resume.async_wait(use_tuple);
            }
            auto [ec, text] = co_await socket->read(buf);
            {
                std::lock_guard lock(mu);
                if (ec) {
                    ended = true;
                } else {
                    // Binary bytes are counted even when they are not stored. With keep = false,
                    // three binary messages of 1000 bytes and one text give binary = 3000 and one
                    // entry in `messages`.
                    if (!text) binary += buf.size();
                    if (text || keep)
                        messages.push_back(Message{text, beast::buffers_to_string(buf.data())});
                }
            }
            cv.notify_all();
            buf.consume(buf.size());
            if (ec) co_return;
        }
    }

    // Runs `f` on the viewer's thread and waits for it, at most 30 s: a
    // write to a relay that stopped reading, or a close it never answers,
    // fails the test with `what` instead of holding it (the destructor's stop
    // ends what is left).
    template <class F>
    void run_on_io(F f, const char* what) {
        // Shared with the coroutine, because after a timeout this function returns while the
        // coroutine may still be suspended and may set the value later. Called from the viewer's
        // own thread, it would block the very work it waits for until the 30 s are over.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::co_spawn(
            io,
            [done, f]() -> asio::awaitable<void> {
                co_await f();
                done->set_value();
            },
            asio::detached);
        if (finished.wait_for(std::chrono::seconds{30}) != std::future_status::ready)
            ADD_FAILURE() << "the viewer's " << what << " did not end within 30 s";
    }
};

namespace {

// Connects TCP, then TLS where there is such a layer, then the WebSocket, and returns the first
// error instead of throwing. `ws` is a reference, so the caller must keep it until the coroutine
// has ended.
template <class Ws>
asio::awaitable<boost::system::error_code> open_viewer(Ws& ws, tcp::resolver::results_type eps,
                                                       std::string host_port, std::string target) {
    auto [ec, ep] = co_await asio::async_connect(beast::get_lowest_layer(ws), eps, use_tuple);
    if (ec) co_return ec;
    // In a plain viewer the layer under the WebSocket is the TCP socket itself, which has no
    // handshake to make, so the branch is compiled out.
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(ws.next_layer())>, tcp::socket>) {
        auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) co_return hec;
    }
    ws.read_message_max(64u << 20);
    auto [wec] = co_await ws.async_handshake(host_port, target, use_tuple);
    co_return wec;
}

}  // namespace

RelayViewer::RelayViewer(const std::string& relay_url, const std::string& token, bool keep,
                         std::chrono::milliseconds open_limit)
    : impl_(std::make_shared<Impl>()) {
    auto& im = *impl_;
    im.keep = keep;
    const bool tls = relay_url.starts_with("wss://");
    const std::string rest = relay_url.substr(tls ? 6 : 5);
    const auto colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    // The token is inserted without escaping, so it must not contain characters with a meaning in
    // a query, such as "&" or "%".
    const std::string target = "/relay?token=" + token;
    tcp::resolver resolver(im.io);
    // Resolved before the thread starts, so a failure here can throw with no thread to stop.
    auto eps = resolver.resolve(host, port);
    im.thread = std::thread([p = impl_.get()] { p->io.run(); });

    // Connects and shakes hands on the viewer's thread, within `open_limit`
    // (a relay that accepts and then says nothing fails the test instead of
    // holding it); a failure stops that thread before it is thrown.
    auto open = [&](auto& ws) {
        auto done = asio::co_spawn(im.io, open_viewer(ws, eps, host + ":" + port, target),
                                   asio::use_future);
        std::optional<boost::system::system_error> failure;
        if (done.wait_for(open_limit) != std::future_status::ready) {
            // Closing the socket makes the pending step fail, which lets the coroutine finish. The
            // wait below is needed because the coroutine still refers to `ws`, which is destroyed
            // when the constructor throws.
            asio::post(im.io, [&ws] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).close(ignored);
            });
            done.wait();
            failure.emplace(asio::error::timed_out,
                            "the relay did not take the viewer's connection and handshake "
                            "within its bound");
        } else if (const auto ec = done.get()) {
            failure.emplace(ec);
        }
        if (failure) {
            im.io.stop();
            // The destructor does not run for an object whose constructor throws, and destroying a
            // joinable std::thread terminates the program.
            im.thread.join();
            throw *failure;
        }
    };
    if (tls) {
        im.tls.emplace(ssl::context::tls_client);
        im.tls->load_verify_file(FakeCloud::ca_file().string());
        im.tls->set_verify_mode(ssl::verify_peer);
        auto s = std::make_unique<ViewerSocketT<websocket::stream<ssl::stream<tcp::socket>>>>(
            im.io, *im.tls);
        open(s->ws);
        im.socket = std::move(s);
    } else {
        auto s = std::make_unique<ViewerSocketT<websocket::stream<tcp::socket>>>(im.io);
        open(s->ws);
        im.socket = std::move(s);
    }
    // Started last, because the loop reads through im.socket, which is set once open() has
    // succeeded.
    asio::co_spawn(im.io, im.read_loop(), asio::detached);
}

// Stops the thread without sending a close frame; a test that wants the relay to see a normal
// close calls close() first.
RelayViewer::~RelayViewer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<RelayViewer::Message> RelayViewer::messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

// Empty when the viewer was made without `keep`, whatever binary_bytes() says.
std::string RelayViewer::bytes() const {
    std::lock_guard lock(impl_->mu);
    std::string out;
    for (const auto& m : impl_->messages)
        if (!m.text) out += m.payload;
    return out;
}

std::uint64_t RelayViewer::binary_bytes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->binary;
}

bool RelayViewer::wait_binary_bytes(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->binary >= n; });
}

std::vector<std::string> RelayViewer::texts() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto& m : impl_->messages)
        if (m.text) out.push_back(m.payload);
    return out;
}

// `pred` gets the whole list, once at the start and again after each wake-up. It runs with mu
// held, so it must not call the viewer's methods that lock mu, such as messages() or ended().
bool RelayViewer::wait(const std::function<bool(const std::vector<Message>&)>& pred,
                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->messages); });
}

bool RelayViewer::wait_text(const std::string& text, std::size_t from,
                            std::chrono::milliseconds limit) const {
    return wait(
        [&](const std::vector<Message>& ms) {
            // `from` is an index into all stored messages, binary ones included. With "a", "b",
            // "a" stored, from = 1 skips the first "a" and finds the one at index 2. Passing
            // messages().size() taken before an action ignores earlier equal texts.
            for (std::size_t i = from; i < ms.size(); ++i)
                if (ms[i].text && ms[i].payload == text) return true;
            return false;
        },
        limit);
}

bool RelayViewer::ended() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

bool RelayViewer::wait_ended(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended; });
}

void RelayViewer::send_text(const std::string& text) {
    // The lambda holds a copy of the text, since the write may outlive this call when the 30 s run
    // out.
    impl_->run_on_io([this, text]() { return impl_->socket->write_text(text); }, "write");
}

void RelayViewer::set_reading(bool reading) {
    {
        std::lock_guard lock(impl_->mu);
        // A read already pending is not cancelled, so one more message may still arrive after
        // reading is switched off.
        impl_->reading = reading;
    }
    if (reading) asio::post(impl_->io, [p = impl_.get()] { p->resume.cancel(); });
}

void RelayViewer::close() {
    impl_->run_on_io([this]() { return impl_->socket->close(); }, "close");
}

}  // namespace plenwarth::test
