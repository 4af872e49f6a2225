/*
 * Runs an HTTPS server on a loopback port with blocking calls: one thread accepts, and each
 * connection gets a thread of its own. A request goes from accept_loop() through serve() to
 * handle(), which checks it and has a new WhipPeer write the answer. From then on the peer's
 * streaming thread raises the session's unit count and wakes wait_units(). Counts, peers,
 * descriptors and connection threads share one mutex, which must not be held while a peer answers
 * or is destroyed. Teardown wakes the blocked threads, joins them, and drops the peers last.
 */
#include "support/live/whip_relay.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "fakecloud/fake_pki.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/whip_peer.hpp"

namespace plenwarth::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1 that no test CA vouches for.
void make_foreign_certificate(const std::filesystem::path& dir) {
    ProcessOptions opts;
    opts.argv = {"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 "key.pem",
                 "-out",
                 "cert.pem",
                 "-days",
                 "2",
                 "-subj",
                 "/CN=127.0.0.1",
                 "-addext",
                 "subjectAltName=IP:127.0.0.1"};
    opts.cwd = dir;
    opts.merge_stderr = true;
    opts.timeout = std::chrono::seconds{30};
    auto r = run_process(opts);
    if (!r || !r->success())
        throw std::runtime_error("openssl failed: " + (r ? r->out : r.error()));
}

// "/live/<id>/whip" gives <id>.
std::string session_of(std::string_view path) {
    // The size check also covers head and tail sharing a slash: "/live/whip" has 10 characters and
    // passes both prefix and suffix tests, but 10 - 6 - 5 would wrap around. "/live/a/whip" has 12
    // and gives "a".
    constexpr std::string_view head = "/live/", tail = "/whip";
    if (!path.starts_with(head) || !path.ends_with(tail) ||
        path.size() <= head.size() + tail.size())
        return {};
    return std::string(path.substr(head.size(), path.size() - head.size() - tail.size()));
}

// Returns the first value under name, without percent-decoding. For "a=1&token=x" and "token", the
// first pair does not match, four characters are dropped, and "token=x" gives "x". A missing name
// and an empty value both give an empty string.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (const auto eq = pair.find('=');
            eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        // Without this the last pair would loop forever: npos + 1 wraps to 0 and removes nothing.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

// State shared by the accept thread, the connection threads, the peers' streaming threads and the
// callers. io comes before acceptor because the acceptor is built from it.
struct WhipRelay::Impl {
    Options opts;
    std::unique_ptr<TempDir> foreign_dir;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    ssl::context tls{ssl::context::tls_server};
    unsigned short port = 0;
    std::string base;
    std::thread accept_thread;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool stopping = false;                                   // guarded by mu
    // Lets the destructor shut down sockets that connection threads are blocked on.
    std::vector<int> open_fds;                               // guarded by mu
    std::vector<std::thread> connections;                    // guarded by mu
    std::map<std::string, std::uint64_t> post_counts;        // guarded by mu
    std::map<std::string, std::uint64_t> unit_counts;        // guarded by mu
    std::map<std::string, std::unique_ptr<WhipPeer>> peers;  // guarded by mu

    // Takes a connection's descriptor off the list before its socket closes
    // (the number may be reused at once).
    struct ForgetFd {
        Impl* d;
        int fd;
        ~ForgetFd() {
            std::lock_guard lock(d->mu);
            std::erase(d->open_fds, fd);
        }
    };

    // Starts from 404, so an unknown path or a wrong method just returns res as it is. Runs on a
    // connection's thread, and several may run at once.
    http::response<http::string_body> handle(const http::request<http::string_body>& req) {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        const std::string_view target = req.target();
        const auto q = target.find('?');
        const auto path = target.substr(0, q);
        const auto query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
        if (req.method() == http::verb::get && path == "/stats") {
            nlohmann::json sessions = nlohmann::json::object();
            {
                std::lock_guard lock(mu);
                for (const auto& [id, n] : post_counts)
                    sessions[id] = {{"posts", n}, {"units", unit_counts[id]}};
            }
            res.result(http::status::ok);
            res.set(http::field::content_type, "application/json");
            res.body() = nlohmann::json{{"sessions", sessions}}.dump();
            return res;
        }
        const std::string session = session_of(path);
        if (session.empty() || req.method() != http::verb::post) return res;
        {
            std::lock_guard lock(mu);
            // Counted before the mode and token checks, so refused POSTs show up too. try_emplace
            // leaves the units of an earlier POST of the session untouched.
            ++post_counts[session];
            unit_counts.try_emplace(session, 0);
        }
        if (opts.mode == Mode::Refuse) {
            res.result(http::status::forbidden);
            return res;
        }
        if (query_value(query, "token") != opts.token) {
            res.result(http::status::unauthorized);
            return res;
        }
        // The callback runs on a streaming thread and takes mu. It finds its count by session id,
        // so a replacing peer carries on the same number.
        auto peer = std::make_unique<WhipPeer>([this, session] {
            {
                std::lock_guard lock(mu);
                ++unit_counts[session];
            }
            changed.notify_all();
        });
        // Called without mu, since it can block for seconds while candidates are gathered.
        std::string answer = peer->answer(req.body());
        if (answer.empty()) {
            res.result(http::status::bad_request);
            return res;
        }
        // Declared outside the locked block so that the old peer is destroyed after mu is
        // released. Its destructor waits for streaming threads, and one of them may be waiting for
        // mu in the callback, which would deadlock. On a session's first POST this stays null.
        std::unique_ptr<WhipPeer> replaced;
        {
            std::lock_guard lock(mu);
            replaced = std::move(peers[session]);
            peers[session] = std::move(peer);
        }
        res.result(http::status::created);
        res.set(http::field::content_type, "application/sdp");
        res.set(http::field::location, std::string(path) + "/resource");
        res.body() = std::move(answer);
        return res;
    }

    void serve(tcp::socket socket) {
        // Read before the move, which leaves socket without its descriptor.
        const int fd = socket.native_handle();
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        // Declared after stream, so it is destroyed first and the descriptor leaves the list while
        // the socket is still open.
        ForgetFd forget{this, fd};
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        // Kept across requests, because a read may already have taken in bytes of the next one.
        beast::flat_buffer buffer;
        for (int served = 0; served < 1000; ++served) {
            http::request<http::string_body> req;
            http::read(stream, buffer, req, ec);
            if (ec) return;
            auto res = handle(req);
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body, so it has to follow handle().
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    void accept_loop() {
        for (;;) {
            tcp::socket socket(io);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            // Checking stopping and listing the descriptor under one lock leaves no gap: either
            // the destructor finds the descriptor in open_fds, or this loop sees stopping and
            // drops the socket.
            std::lock_guard lock(mu);
            if (stopping) return;
            // Comes after the stopping check, so an accept that fails because of the shutdown ends
            // the loop instead of retrying.
            if (ec) continue;
            open_fds.push_back(socket.native_handle());
            if (opts.mode == Mode::Silent) {
                connections.emplace_back([this, s = std::move(socket)]() mutable {
                    // Held open, unanswered, until the relay goes.
                    ForgetFd forget{this, s.native_handle()};
                    beast::error_code wait_ec;
                    // Reads nothing, so the client's handshake gets no reply. The destructor's
                    // shutdown of this descriptor ends the wait and lets the thread be joined.
                    s.wait(tcp::socket::wait_error, wait_ec);
                });
                continue;
            }
            connections.emplace_back(
                [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
};

WhipRelay::WhipRelay() : WhipRelay(Options{}) {}

// The certificate is loaded and the port bound before the accept thread starts, since that thread
// uses both. A caller can connect as soon as the constructor returns.
WhipRelay::WhipRelay(Options opts) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.opts = std::move(opts);
    if (d.opts.mode == Mode::ForeignCa) {
        d.foreign_dir = std::make_unique<TempDir>();
        make_foreign_certificate(d.foreign_dir->path());
        d.tls.use_certificate_chain_file((d.foreign_dir->path() / "cert.pem").string());
        d.tls.use_private_key_file((d.foreign_dir->path() / "key.pem").string(), ssl::context::pem);
    } else {
        const auto& pki = fake::test_pki();
        d.tls.use_certificate_chain_file(pki.cert.string());
        d.tls.use_private_key_file(pki.key.string(), ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which is read back from the acceptor below.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    d.acceptor.open(ep.protocol());
    d.acceptor.bind(ep);
    d.acceptor.listen();
    d.port = d.acceptor.local_endpoint().port();
    d.base = "https://127.0.0.1:" + std::to_string(d.port);
    d.accept_thread = std::thread([&d] { d.accept_loop(); });
}

// The order matters: stop, wake the threads, join the accept thread, join the connections, then
// drop the peers. A connection still inside WhipPeer::answer() holds this up until that call
// returns.
WhipRelay::~WhipRelay() {
    auto& d = *impl_;
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(d.mu);
        d.stopping = true;
        for (int fd : d.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the accept call: a connection it takes and drops at once.
    ::shutdown(d.acceptor.native_handle(), SHUT_RDWR);
    // Once this thread is gone, no further connection can be added, so the list taken below is
    // final.
    d.accept_thread.join();
    {
        std::lock_guard lock(d.mu);
        connections = std::move(d.connections);
    }
    // Joined without mu, because each thread takes it in ForgetFd on its way out.
    for (auto& t : connections) t.join();
    // Taken only now, when no handle() can store another peer. They are destroyed at the end of
    // this body, without mu held and while Impl still exists, as their callbacks need both.
    std::map<std::string, std::unique_ptr<WhipPeer>> peers;
    {
        std::lock_guard lock(d.mu);
        peers = std::move(d.peers);
    }
}

unsigned short WhipRelay::port() const { return impl_->port; }
std::string WhipRelay::base_url() const { return impl_->base; }
const std::string& WhipRelay::token() const { return impl_->opts.token; }

// A session that was never posted to gives 0 and gets no entry.
std::uint64_t WhipRelay::posts(const std::string& session) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->post_counts.find(session);
    return it == impl_->post_counts.end() ? 0 : it->second;
}

std::uint64_t WhipRelay::units(const std::string& session) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->unit_counts.find(session);
    return it == impl_->unit_counts.end() ? 0 : it->second;
}

// The count is read under the same lock that ended the wait and may exceed n. A session without a
// POST has no entry, so even n = 0 waits for the whole limit and then gives 0.
std::uint64_t WhipRelay::wait_units(const std::string& session, std::uint64_t n,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, limit, [&] {
        auto it = impl_->unit_counts.find(session);
        return it != impl_->unit_counts.end() && it->second >= n;
    });
    auto it = impl_->unit_counts.find(session);
    return it == impl_->unit_counts.end() ? 0 : it->second;
}

}  // namespace plenwarth::test
