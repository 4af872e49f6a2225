/*
 * Performs one blocking HTTP or HTTPS request and reports the result as a value, with failures as
 * text instead of exceptions. http_request splits the URL, then runs a coroutine on a private
 * io_context until it ends. That coroutine resolves, connects and, for https, sets up certificate
 * checks and shakes hands; both kinds of stream then go through the same template that writes the
 * request and reads the response. A step that fails fills in the error and ends the request, so ok
 * is set only after a whole response has been read.
 */
#include "http.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

namespace push_tool {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes awaited operations return their error code as the first tuple element instead of throwing,
// so each step can word its own failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Url {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

std::optional<Url> parse_url(const std::string& text) {
    Url u;
    std::string rest;
    if (text.starts_with("https://")) {
        u.tls = true;
        rest = text.substr(8);
        u.port = "443";
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
        u.port = "80";
    } else {
        return std::nullopt;
    }
    // A query may follow the host without a slash, so the authority ends at whichever of the two
    // comes first.
    const auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.starts_with("?")) u.target = "/" + u.target;
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    // An IPv6 address has colons of its own, so its brackets must be handled before the search for
    // a port colon.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            u.port = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
    } else {
        u.host = authority;
    }
    return u;
}

std::string error_text(const beast::error_code& ec) {
    // For this category the value is OpenSSL's packed error code, which only OpenSSL can turn into
    // its usual text.
    if (ec.category() == asio::error::get_ssl_category()) {
        char buf[256];
        ::ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
        return buf;
    }
    if (ec == beast::error::timeout) return "Connection timed out";
    if (ec == asio::error::connection_refused) return "Connection refused";
    return ec.message();
}

template <class Stream>
asio::awaitable<HttpReply> exchange(Stream& stream, const Url& u, const std::string& method,
                                    const std::string& content_type, const std::string& body) {
    HttpReply reply;
    http::request<http::string_body> req{http::string_to_verb(method), u.target, 11};
    req.set(http::field::host, u.host);
    req.set(http::field::user_agent, "Lavf/59.27.100");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    // Must follow the body and the method, since it derives the Content-Length header from them.
    req.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, req, use_tuple);
    if (write_ec) {
        reply.error = error_text(write_ec);
        co_return reply;
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [read_ec, read] = co_await http::async_read(stream, buffer, res, use_tuple);
    if (read_ec) {
        reply.error = error_text(read_ec);
        co_return reply;
    }
    // Means that a response was read, whatever its status; a 404 is ok too, so callers check
    // status themselves.
    reply.ok = true;
    reply.status = static_cast<int>(res.result_int());
    reply.reason = std::string(res.reason());
    reply.body = std::move(res.body());
    co_return reply;
}

// The whole request, every step bounded by the stream's deadline.
asio::awaitable<HttpReply> request(Url u, std::string method, std::string content_type,
                                   std::string body, std::chrono::seconds limit) {
    HttpReply reply;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
    if (resolve_ec) {
        reply.error = "Failed to resolve hostname " + u.host + ": " + resolve_ec.message();
        co_return reply;
    }
    beast::tcp_stream tcp_stream(executor);
    // Set once and not renewed, so connect, handshake, write and read share one limit: with 8 s, a
    // connect that takes 5 leaves 3 for the rest.
    tcp_stream.expires_after(limit);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        reply.error = error_text(connect_ec);
        co_return reply;
    }
    if (!u.tls) co_return co_await exchange(tcp_stream, u, method, content_type, body);
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
    boost::system::error_code address_ec;
    // Parsed only to tell a name from an address literal; an error means that the host is a name.
    asio::ip::make_address(u.host, address_ec);
    // Has to happen before the handshake. A name is sent as SNI, so the server can pick its
    // certificate, and is checked against the certificate. SNI does not allow address literals, so
    // an address is only matched against the certificate's IP entries.
    if (address_ec) {
        ::SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
        ::SSL_set1_host(stream.native_handle(), u.host.c_str());
    } else {
        ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(stream.native_handle()), u.host.c_str());
    }
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        reply.error = error_text(handshake_ec);
        co_return reply;
    }
    co_return co_await exchange(stream, u, method, content_type, body);
}

}  // namespace

// Without a '?' find gives npos and the whole URL is returned.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::string& content_type, const std::string& body,
                       std::chrono::seconds limit) {
    HttpReply reply;
    const auto u = parse_url(url);
    if (!u) {
        reply.error = "Invalid argument";
        return reply;
    }
    asio::io_context io;
    // The coroutine takes its arguments by value and so keeps its own copies while suspended. The
    // handler may refer to reply because run() returns only after the handler has been called.
    asio::co_spawn(io, request(*u, method, content_type, body, limit),
                   [&reply](std::exception_ptr e, HttpReply r) {
                       // An exception from the coroutine leaves ok false with a general text, so
                       // it does not escape from run().
                       if (e)
                           reply.error = "Input/output error";
                       else
                           reply = std::move(r);
                   });
    io.run();
    return reply;
}

}  // namespace push_tool
