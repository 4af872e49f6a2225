/*
 * Sets up certificate checking for a TLS client context and builds the Host header text for a
 * server.
 */
#include "base/tls_client.hpp"

#include <charconv>
#include <cstdlib>

namespace plenwarth {

void trust_peers(boost::asio::ssl::context& ctx, boost::system::error_code& ec) {
    ctx.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) return;
    // A variable set to an empty text counts as unset.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        ctx.load_verify_file(ca, ec);
    else
        ctx.set_default_verify_paths(ec);
}

std::string host_header(std::string_view host, std::string_view port, bool tls) {
    // A colon occurs only in IPv6 addresses here, since the port comes separately.
    std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                               : std::string(host);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Unparsable port text is never taken for the default and is appended as given.
    const bool is_default =
        ec == std::errc() && end == port.data() + port.size() && number == (tls ? 443u : 80u);
    if (!is_default) {
        out += ':';
        out += port;
    }
    return out;
}

}  // namespace plenwarth
