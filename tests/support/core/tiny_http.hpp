#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 (or another IPv4 address of the
// test's own network namespace) for client tests: one thread, one request
// per connection, a scripted answer for each request in turn.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenwarth::test {

struct TinyRequest {
    std::string method, target, raw_headers, body;
    // First header value with that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

struct TinyReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering
    bool drop = false;                   // close without answering
};

// An answer with `status` and `body`, and a Content-Type header unless
// `content_type` is empty.
TinyReply tiny_reply(int status, std::string body, std::string content_type = "application/json");

class TinyHttpServer {
public:
    using Handler = std::function<TinyReply(const TinyRequest&)>;
    // On `port` of `address` (0: a free one the kernel picks).
    explicit TinyHttpServer(Handler handler, std::string address = "127.0.0.1",
                            unsigned short port = 0);
    ~TinyHttpServer();
    unsigned short port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }
    std::vector<TinyRequest> requests() const;
    // Forgets the requests kept so far (a long-running stand-in would
    // otherwise hold every body it was sent).
    void clear_requests();

private:
    void serve();
    Handler handler_;
    std::string address_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<TinyRequest> requests_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace plenwarth::test
