#pragma once
// HTTP(S) client used by every cloud module (libcurl underneath).
//
// - Only http and https; redirects are not followed unless asked, so a
//   credential header never travels to a host nobody chose.
// - Every request has a connect and a total time-out, and a cap on the body.
// - When SSL_CERT_FILE is set it is the trusted CA bundle (tests trust a test CA
//   this way); otherwise the system store.
// Blocking: call from a worker thread (or a blocking pool), not an event loop.
// Thread-safe: a client may be shared; a request runs on a handle of its
// thread's (kept between the requests of a pool that keeps connections).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Default cap on a response body kept in memory: the cloud's answers (rosters,
// job lists, rows, receipts) are kilobytes. The few requests whose answers
// carry documents raise it for themselves.
inline constexpr std::size_t kHttpMaxBody = 2u << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout{std::chrono::seconds{30}};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
    // Bytes of response body kept (after decoding); one more ends the
    // transfer at once and fails the request with Kind::TooLarge.
    std::size_t max_body = kHttpMaxBody;
    // The body past max_body is read to its end and dropped instead: the
    // request succeeds with the first max_body bytes and body_cut set. For
    // calls judged by their status alone, whose reply may echo a large batch.
    bool drain_over_cap = false;
    bool follow_redirects = false;
    // With follow_redirects: a redirect is followed only to an https address.
    bool https_redirects_only = false;
    // Straight to the host, never through a proxy the environment names
    // (http_proxy, https_proxy, all_proxy): for devices on the local network,
    // whose checked address alone may see the request and its credentials.
    bool no_proxy = false;
    // An IP address (IPv6 with or without brackets): the connection goes to
    // it, on the URL's port, with no name lookup, whatever host name the URL
    // carries or libcurl turns it into (for a caller that checked the address
    // it resolved). The pin is this request's alone: no later request takes
    // it over from a cache, and a kept connection made under it serves only
    // requests pinned to the same address (nor does a pinned request take a
    // connection kept for the name).
    std::string connect_to;
    // Ends the transfer as soon as the (final) answer's head has arrived: the
    // response has its status and headers and an empty body, whatever body
    // was announced. For callers that need only the head, such as a timing.
    bool head_only = false;
    // When stop is requested the transfer is aborted (within about a second)
    // and the request fails with Kind::Cancelled.
    std::stop_token stop;
};

// How a status is treated by the sync loops.
enum class HttpClass {
    Success,  // 2xx
    Final,    // 4xx other than 408 and 429: do not retry
    Retry,    // everything else: try again next round
};
HttpClass classify_http_status(long status);

// The status as the HTTP client prints it, with its standard reason phrase:
// "404 Not Found"; "599 <unknown status code>" for one without a phrase.
std::string http_status_text(long status);

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names in lower case, in arrival order (last response only)
    std::string body;
    bool body_cut = false;  // drain_over_cap: bytes past max_body were dropped

    // First header with that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    HttpClass status_class() const { return classify_http_status(status); }
    bool ok() const { return status >= 200 && status < 300; }
};

// What went wrong below HTTP (no answer, time-out, TLS, body over the cap).
struct HttpError {
    enum class Kind { Timeout, Connect, Tls, TooLarge, BadUrl, Cancelled, Other };
    Kind kind = Kind::Other;
    std::string message;  // never contains the URL's query or any header value
    long status = 0;  // the answer's status when its head had arrived before the failure, else 0
};

// Connections: a client keeps its finished connections (TLS sessions
// included) open for the next request to the same host; its copies share that
// pool, so a client made once and copied into a round's work opens one
// connection where a fresh client per request would open many. Clients made
// separately share nothing, except those taken from `process_wide`.
class HttpClient {
public:
    HttpClient();
    // A copy of the one client of the whole process, for requests that are
    // made one at a time from wherever they are needed (the machine
    // channel's): each opens a connection of its own, but resumes the TLS
    // session an earlier one left (a shorter handshake, no certificate chain
    // to check again). Connections are kept only for the methods HTTP defines
    // as idempotent (GET, HEAD, PUT, DELETE, OPTIONS): a request sent on a kept
    // connection that the server closed is sent again by libcurl, and a POST
    // or PATCH is not safe to send twice.
    static HttpClient process_wide();
    // Sends the request and waits for the whole answer. Any HTTP status is a
    // response; only transport failures are errors.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& req) const;

    // Called with each piece of a successful (2xx) answer's body as it is
    // written, and the length that answer announced, if any.
    using ChunkFn =
        std::function<void(std::size_t bytes, std::optional<std::uint64_t> content_length)>;

    // Streams the body into `dest` (created 0600; replaced only when complete,
    // removed on failure), refusing bodies over `max_bytes`.
    std::expected<HttpResponse, HttpError> download(const HttpRequest& req,
                                                    const std::filesystem::path& dest,
                                                    std::size_t max_bytes,
                                                    const ChunkFn& on_chunk = {}) const;

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};

// An http or https address as the client's requests read it: libcurl's own
// URL parser, the one that reads HttpRequest::url. A caller that checks where
// a request goes checks these parts, and sends `url`.
struct HttpUrl {
    std::string scheme;  // "http" or "https"
    // Percent-decoded; an IPv4 address in its dotted form ("0x7f.1" ->
    // "127.0.0.1"), an IPv6 address without its brackets.
    std::string host;
    bool ipv6 = false;
    std::string zone;        // an IPv6 address's zone ("%25eth0"), without its "%"
    std::uint16_t port = 0;  // as given (0 included), else the scheme's
    bool port_given = false;
    std::string url;  // the whole address as the parser writes it
};
enum class HttpUrlFault {
    BadHost,  // a host that holds a byte no host may (a NUL, a space, "/", ...)
    Other,    // not an http(s) address with a host, or malformed elsewhere
};
// `text` read as above. A NUL or other control byte anywhere in it is
// Other (the parser would stop at a NUL and read less than was given).
std::expected<HttpUrl, HttpUrlFault> parse_http_url(std::string_view text);
// `url` (as parse_http_url reads it) with `host` in the place of its host,
// written by the same parser; nothing when the result does not parse.
std::optional<std::string> http_url_with_host(std::string_view url, std::string_view host);

// Convenience for JSON bodies: sets Content-Type and Accept.
HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body,
                         HttpHeaders headers = {});

}  // namespace plenwarth
