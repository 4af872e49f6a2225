// Connections of a TLS fake cloud: the handshake, then HTTP over it.
#include "fakecloud/fake_cloud_server.hpp"

namespace plenwarth::test {

asio::awaitable<void> FakeCloud::Impl::Server::serve_tls(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), *ssl_ctx);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    {
        std::lock_guard lock(cloud.mu);
        ++cloud.traffic.tls_connections;
    }
    co_await serve(s);
}

}  // namespace plenwarth::test
