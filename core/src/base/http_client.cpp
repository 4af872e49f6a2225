#include "base/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/http_client_testing.hpp"
#include "base/text.hpp"

namespace plenwarth {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Names a test points at its loopback servers (see http_client_testing.hpp).
struct ResolveOverrides {
    std::mutex mutex;
    std::vector<std::string> entries;  // guarded by mutex
};
ResolveOverrides& resolve_overrides() {
    static ResolveOverrides o;
    return o;
}

struct Sink {
    std::string* body = nullptr;
    int fd = -1;
    std::size_t cap = 0;
    std::size_t written = 0;
    bool too_large = false;
    bool drain = false;  // past the cap: read and drop
    bool cut = false;    // drain: something was dropped
    bool io_error = false;
    HttpHeaders* headers = nullptr;
    bool head_only = false;
    long head_status = 0;  // status of the answer whose head is being read
    const HttpClient::ChunkFn* on_chunk = nullptr;
    bool head_done = false;  // head_only: the final answer's head is complete
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::size_t len = size * n;
    if (s->written + len > s->cap) {
        if (!s->drain) {
            s->too_large = true;
            return 0;  // aborts the transfer
        }
        const std::size_t room = s->cap > s->written ? s->cap - s->written : 0;
        if (room > 0 && s->body) s->body->append(data, room);
        s->written += room;
        s->cut = true;
        return len;
    }
    if (s->fd >= 0) {
        std::size_t off = 0;
        while (off < len) {
            ssize_t w = ::write(s->fd, data + off, len - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                s->io_error = true;
                return 0;
            }
            off += static_cast<std::size_t>(w);
        }
    } else {
        s->body->append(data, len);
    }
    s->written += len;
    if (s->on_chunk && *s->on_chunk && s->head_status >= 200 && s->head_status < 300) {
        std::optional<std::uint64_t> announced;
        for (const auto& [k, v] : *s->headers)
            if (k == "content-length") announced = parse_u64_plus(v);
        (*s->on_chunk)(len, announced);
    }
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        s->headers->clear();  // a new response (after 100-continue or a redirect)
        auto words = split_ascii_whitespace(line);
        s->head_status = 0;
        if (words.size() >= 2)
            s->head_status = static_cast<long>(parse_u64_plus(words[1]).value_or(0));
    } else if (trim(line).empty()) {
        // The blank line ends a head; an interim (1xx) answer is followed by another.
        if (s->head_only && s->head_status >= 200) {
            s->head_done = true;
            return 0;  // aborts the transfer before any of the body is read
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        s->headers->emplace_back(to_lower_ascii(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

// The URL without query or fragment, for error texts (queries may carry keys).
std::string redacted(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

}  // namespace

// The shared part of a client and its copies: libcurl's connection cache, TLS
// session cache and DNS cache, each behind its own lock.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // For a pool that keeps no connections: the pool whose kept connections
    // carry its requests of the methods HTTP defines as idempotent. libcurl
    // sends a request again when the kept connection it went out on turns out
    // closed by the server, and only these are safe to send twice.
    std::shared_ptr<Pool> idempotent;

    Pool* for_request(const HttpRequest& req) {
        static constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "PUT", "DELETE",
                                                           "OPTIONS"};
        if (idempotent && std::ranges::find(kIdempotent, req.method) != std::end(kIdempotent))
            return idempotent.get();
        return this;
    }

    bool keeps_connections = false;

    explicit Pool(bool connections) {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        if (connections)
            keeps_connections =
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Pool() {
        if (share) curl_share_cleanup(share);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks[data].unlock();
    }
};

namespace {

// A thread's easy handle between the requests it serves. Given back reset
// (no option points into a finished request) and out of its share, so the
// pool may go while the thread lives on.
struct KeptHandle {
    CURL* h = nullptr;
    bool busy = false;

    CURL* take() {
        if (!h) h = curl_easy_init();
        busy = h != nullptr;
        return h;
    }
    void give_back() {
        curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
        curl_easy_reset(h);
        busy = false;
    }
    ~KeptHandle() {
        if (h) curl_easy_cleanup(h);
    }
};

KeptHandle& thread_kept_handle() {
    thread_local KeptHandle kept;
    return kept;
}

// Aborts the transfer once its stop token is asked to stop.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& req, Sink& sink,
                                               HttpClient::Pool* pool) {
    global_init();
    HttpResponse resp;
    sink.headers = &resp.headers;
    // A pool that keeps connections keeps them in its share, not in the
    // handle: the thread's kept handle serves its requests, which saves
    // making a handle and its event loop each time. Every other request
    // (and one made from inside a transfer's callback) has a handle of its
    // own, closed with the connections it made.
    KeptHandle& kept = thread_kept_handle();
    const bool reuse = pool && pool->share && pool->keeps_connections && !kept.busy;
    CURL* h = reuse ? kept.take() : curl_easy_init();
    if (!h) return std::unexpected(HttpError{HttpError::Kind::Other, "curl_easy_init failed"});
    struct Cleanup {
        CURL* h;
        KeptHandle* kept;  // null: the request's own handle
        curl_slist* hs = nullptr;
        curl_slist* resolve = nullptr;
        curl_slist* connect_to = nullptr;
        ~Cleanup() {
            if (kept)
                kept->give_back();
            else
                curl_easy_cleanup(h);
            curl_slist_free_all(hs);
            curl_slist_free_all(resolve);
            curl_slist_free_all(connect_to);
        }
    } cleanup{h, reuse ? &kept : nullptr};

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (pool && pool->share) curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // An empty proxy turns off the one the environment would give.
    if (req.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    // A declared length over the cap is refused before any of the body is read
    // (a head-only request reads none, whatever it declares).
    if (!req.head_only && !sink.drain)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
    sink.head_only = req.head_only;
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    {
        auto& o = resolve_overrides();
        std::lock_guard lock(o.mutex);
        for (const auto& e : o.entries)
            cleanup.resolve = curl_slist_append(cleanup.resolve, e.c_str());
    }
    if (cleanup.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, cleanup.resolve);
    // Not CURLOPT_RESOLVE: its entries go into the pool's shared name cache,
    // where later requests to the name would find them, and they apply only
    // to the name as written, not to the ASCII form libcurl converts an
    // international name to. A connect-to entry with an empty host and port
    // matches whatever name and port the request ends up with, and libcurl
    // keeps connections made under it apart from all others.
    if (!req.connect_to.empty()) {
        const bool v6 = req.connect_to.find(':') != std::string::npos;
        const std::string entry = v6 && !req.connect_to.starts_with('[')
                                      ? "::[" + req.connect_to + "]:"
                                      : "::" + req.connect_to + ":";
        cleanup.connect_to = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, cleanup.connect_to);
    }

    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method != "DELETE" || !req.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.body.size()));
        }
    }
    bool has_expect = false;
    for (const auto& [k, v] : req.headers) {
        if (to_lower_ascii(k) == "expect") has_expect = true;
        // curl drops a header written "Name:" with nothing after it; "Name;"
        // sends it with an empty value, as the caller asked.
        const std::string line = v.empty() ? k + ";" : k + ": " + v;
        cleanup.hs = curl_slist_append(cleanup.hs, line.c_str());
    }
    if (!has_expect) cleanup.hs = curl_slist_append(cleanup.hs, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.hs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (req.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.stop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && sink.head_done) {
        resp.status = sink.head_status;
        return resp;
    }
    if (rc != CURLE_OK) {
        HttpError err;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &err.status);
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            err.kind = HttpError::Kind::TooLarge;
            err.message = "response body exceeds " + std::to_string(sink.cap) + " bytes";
            return std::unexpected(err);
        }
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT: err.kind = HttpError::Kind::Timeout; break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: err.kind = HttpError::Kind::Connect; break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM: err.kind = HttpError::Kind::Tls; break;
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL: err.kind = HttpError::Kind::BadUrl; break;
            case CURLE_ABORTED_BY_CALLBACK: err.kind = HttpError::Kind::Cancelled; break;
            default: err.kind = HttpError::Kind::Other;
        }
        err.message = std::string(curl_easy_strerror(rc));
        if (errbuf[0] && err.kind != HttpError::Kind::BadUrl)
            err.message += std::string(": ") + errbuf;
        err.message += " (" + redacted(req.url) + ")";
        if (sink.io_error) err.message = "write failed (" + redacted(req.url) + ")";
        return std::unexpected(err);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

}  // namespace

HttpClass classify_http_status(long status) {
    if (status >= 200 && status < 300) return HttpClass::Success;
    if (status >= 400 && status < 500 && status != 408 && status != 429) return HttpClass::Final;
    return HttpClass::Retry;
}

std::string http_status_text(long status) {
    static const std::map<long, const char*> kPhrases{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = kPhrases.find(status);
    return fmt::format("{} {}", status,
                       it != kPhrases.end() ? it->second : "<unknown status code>");
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string want = to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return std::nullopt;
}

void set_http_resolve_overrides_for_testing(std::vector<std::string> entries) {
    auto& o = resolve_overrides();
    std::lock_guard lock(o.mutex);
    o.entries = std::move(entries);
}

HttpClient::HttpClient() {
    global_init();
    pool_ = std::make_shared<Pool>(true);
}

HttpClient HttpClient::process_wide() {
    // Never destroyed: requests may still run on detached threads at exit.
    static const auto* const client = [] {
        auto* c = new HttpClient();
        c->pool_ = std::make_shared<Pool>(false);
        c->pool_->idempotent = std::make_shared<Pool>(true);
        return c;
    }();
    return *client;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
    std::string body;
    Sink sink;
    sink.body = &body;
    sink.cap = req.max_body;
    sink.drain = req.drain_over_cap;
    auto resp = perform(req, sink, pool_->for_request(req));
    if (resp) {
        resp->body = std::move(body);
        resp->body_cut = sink.cut;
    }
    return resp;
}

std::expected<HttpResponse, HttpError> HttpClient::download(const HttpRequest& req,
                                                            const std::filesystem::path& dest,
                                                            std::size_t max_bytes,
                                                            const ChunkFn& on_chunk) const {
    std::array<std::uint8_t, 6> rnd{};
    secure_random(rnd);
    auto dir = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
    auto tmp = dir / ("." + dest.filename().string() + ".part-" + hex_encode(rnd));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(HttpError{HttpError::Kind::Other, errno_text(errno)});
    Sink sink;
    sink.fd = fd;
    sink.cap = max_bytes;
    sink.on_chunk = &on_chunk;
    auto resp = perform(req, sink, pool_->for_request(req));
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!resp || !resp->ok() || !synced) {
        ::unlink(tmp.c_str());
        if (resp && !synced)
            return std::unexpected(HttpError{HttpError::Kind::Other, "fsync failed"});
        return resp;
    }
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(HttpError{HttpError::Kind::Other, errno_text(err)});
    }
    return resp;
}

namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string text(out);
        curl_free(out);
        return text;
    }
};

}  // namespace

std::expected<HttpUrl, HttpUrlFault> parse_http_url(std::string_view text) {
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::unexpected(HttpUrlFault::Other);
    UrlHandle u;
    if (!u.h) return std::unexpected(HttpUrlFault::Other);
    const std::string z(text);
    const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, z.c_str(), 0);
    if (rc == CURLUE_BAD_HOSTNAME) return std::unexpected(HttpUrlFault::BadHost);
    if (rc != CURLUE_OK) return std::unexpected(HttpUrlFault::Other);
    HttpUrl out;
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto url = u.get(CURLUPART_URL);
    if (!scheme || !host || host->empty() || !port || !url)
        return std::unexpected(HttpUrlFault::Other);
    out.scheme = to_lower_ascii(*scheme);
    if (out.scheme != "http" && out.scheme != "https") return std::unexpected(HttpUrlFault::Other);
    out.host = std::move(*host);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.ipv6 = true;
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    if (auto zone = u.get(CURLUPART_ZONEID)) out.zone = std::move(*zone);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec != std::errc() || end != port->data() + port->size() || number > 65535)
        return std::unexpected(HttpUrlFault::Other);
    out.port = static_cast<std::uint16_t>(number);
    out.port_given = u.get(CURLUPART_PORT).has_value();
    out.url = std::move(*url);
    return out;
}

std::optional<std::string> http_url_with_host(std::string_view url, std::string_view host) {
    UrlHandle u;
    if (!u.h) return std::nullopt;
    const std::string z(url), name(host);
    if (curl_url_set(u.h, CURLUPART_URL, z.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto out = u.get(CURLUPART_URL);
    if (!out || !parse_http_url(*out)) return std::nullopt;
    return out;
}

HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body,
                         HttpHeaders headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json");
    if (!body.is_null()) r.body = body.dump();
    return r;
}

}  // namespace plenwarth
