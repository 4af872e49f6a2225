/*
 * A blocking WebSocket client for a server on loopback. The constructor connects and completes the
 * handshake or throws, so an existing object can send at once. Every operation is synchronous, so
 * the io_context is never run.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace plenwarth::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    // Declared after `io`, which it is built on, and so destroyed before it.
    websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::uint16_t port, std::optional<std::string> origin,
                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    auto& sock = impl_->ws.next_layer();
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs; a zero timeout means no limit to the socket.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Must be set before the handshake, since it edits the upgrade request; without an origin the
    // header is left out.
    impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (origin) req.set(beast::http::field::origin, *origin);
    }));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

WsClient::~WsClient() { drop(); }

void WsClient::send_text(const std::string& text) {
    // The mode stays on the stream for later writes, so both send methods set their own.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

std::optional<std::string> WsClient::recv_text() {
    // Skips up to 1000 binary messages while looking for a text one; the fresh buffer each round
    // keeps skipped bytes out of the result.
    for (int i = 0; i < 1000; ++i) {
        beast::flat_buffer buf;
        beast::error_code ec;
        impl_->ws.read(buf, ec);
        if (ec) return std::nullopt;
        if (impl_->ws.got_text()) return beast::buffers_to_string(buf.data());
    }
    return std::nullopt;
}

nlohmann::json WsClient::request(const nlohmann::json& req) {
    send_text(req.dump());
    // Takes the next text message as the answer, with no matching to the request, so an unread
    // earlier one would be returned instead.
    auto text = recv_text();
    if (!text) throw std::runtime_error("no answer");
    return nlohmann::json::parse(*text);
}

// Reads once: a message that arrives is discarded and gives false, as do the two "try again"
// errors.
bool WsClient::closed_by_peer() {
    beast::flat_buffer buf;
    beast::error_code ec;
    impl_->ws.read(buf, ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

// Closes the TCP socket without a WebSocket close frame. Errors land in `ec`, so the destructor
// may call it again after an explicit drop.
void WsClient::drop() {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
}

}  // namespace plenwarth::test
