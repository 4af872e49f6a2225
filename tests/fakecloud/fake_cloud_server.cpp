// The server's life and plain-TCP connections; TLS ones are in fake_cloud_tls.cpp.
#include "fakecloud/fake_cloud_server.hpp"

namespace plenwarth::test {

// serve only borrows the socket, so `sock` has to stay in this coroutine's frame until serve ends.
// serve_tls takes it over instead.
asio::awaitable<void> FakeCloud::Impl::Server::session(tcp::socket sock) {
    if (ssl_ctx)
        co_await serve_tls(std::move(sock));
    else
        co_await serve(sock);
}

// Defined here because destroying the unique_ptr to Server needs the complete type, which
// fake_cloud_impl.hpp only declares.
FakeCloud::Impl::Impl() = default;
FakeCloud::Impl::~Impl() = default;

void FakeCloud::Impl::start() {
    server = std::make_unique<Server>(*this);
    if (opts.tls) {
        const auto& pki = fake::test_pki();
        server->ssl_ctx.emplace(ssl::context::tls_server);
        server->ssl_ctx->use_certificate_chain_file(pki.cert.string());
        server->ssl_ctx->use_private_key_file(pki.key.string(), ssl::context::pem);
    }
    auto& acceptor = server->acceptor;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Binding to port 0 let the system pick a free port, so the real number is known only now.
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, since io.run() returns at once when it finds no work.
    asio::co_spawn(server->io, server->accept_loop(), asio::detached);
    server->thread = std::thread([s = server.get()] { s->io.run(); });
}

void FakeCloud::Impl::stop() {
    asio::post(server->io, [s = server.get()] {
        boost::system::error_code ec;
        s->acceptor.close(ec);
    });
    server->io.stop();
    if (server->thread.joinable()) server->thread.join();
}

void FakeCloud::Impl::post(std::function<void()> f) { asio::post(server->io, std::move(f)); }

}  // namespace plenwarth::test
