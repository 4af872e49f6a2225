#pragma once
// The client side of a TLS WebSocket to a named server: what it trusts, which
// name it checks, and the Host header of its upgrade request. Included only by
// the sources that open such a connection (it pulls in Asio's TLS layer).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>
#include <string_view>

namespace plenwarth {

// Sets `ctx` to check the peer's chain: against the file SSL_CERT_FILE names
// when it is set (so tests can trust a test CA), else the system's store.
// `ec` tells a store that cannot be read.
void trust_peers(boost::asio::ssl::context& ctx, boost::system::error_code& ec);

// Asks for `host` by name (SNI; left out when `host` is an address) and checks
// the peer's certificate against it. Call before the TLS handshake.
template <class Next>
void expect_peer_name(boost::asio::ssl::stream<Next>& stream, const std::string& host) {
    boost::system::error_code addr_ec;
    (void)boost::asio::ip::make_address(host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

// The Host header for `host` (a name or an address, without brackets) and
// `port` (its text): an IPv6 address in brackets, the port left out when it
// is the scheme's default (443 with `tls`, 80 without).
std::string host_header(std::string_view host, std::string_view port, bool tls);

}  // namespace plenwarth
