/*
 * Answers HTTP clients from one background thread, with replies that the test's handler scripts.
 * The constructor binds and listens before it starts that thread, so a client can connect as soon
 * as the object exists. The thread takes a connection, reads a request, records it, asks the
 * handler for a reply, sends it and closes the socket. The list of recorded requests is shared
 * with the test's threads under a mutex, and an atomic flag set by the destructor ends the loop.
 */
#include "support/core/tiny_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace plenwarth::test {

namespace {
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::string TinyRequest::header(std::string_view name) const {
    // The colon belongs to the search text, so "content" does not match a "Content-Length" line.
    std::string want = lower(std::string(name)) + ":";
    std::size_t pos = 0;
    while (pos < raw_headers.size()) {
        auto end = raw_headers.find("\r\n", pos);
        if (end == std::string::npos) end = raw_headers.size();
        std::string line = raw_headers.substr(pos, end - pos);
        if (lower(line).rfind(want, 0) == 0) {
            // Lower-casing keeps the length, so the offset fits the original line and the value
            // keeps its case.
            std::string v = line.substr(want.size());
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
        pos = end + 2;
    }
    return "";
}

TinyReply tiny_reply(int status, std::string body, std::string content_type) {
    TinyReply r;
    r.status = status;
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

TinyHttpServer::TinyHttpServer(Handler handler, std::string address, unsigned short port)
    : handler_(std::move(handler)), address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("tiny http: not an IPv4 address");
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("tiny http: bind failed");
    // Reads the bound address back: with port 0 only the kernel knows which port it picked.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

TinyHttpServer::~TinyHttpServer() {
    // The flag must precede the join, or the loop would not end; the descriptor stays open until
    // the thread has stopped using it. A half-read request can hold the join for up to its 5 s
    // deadline.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<TinyRequest> TinyHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TinyHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void TinyHttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short time-out brings an idle server back to the stop flag every 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string data;
        char buf[8192];
        TinyRequest req;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool complete = false;
        while (!complete && std::chrono::steady_clock::now() < deadline) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // The head is parsed again after each read until the whole body has arrived.
            auto head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            std::string head = data.substr(0, head_end);
            auto line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            req.raw_headers = line_end == std::string::npos ? "" : head.substr(line_end + 2);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from 4.
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t want = 0;
            if (auto cl = req.header("content-length"); !cl.empty()) want = std::stoul(cl);
            if (data.size() >= head_end + 4 + want) {
                req.body = data.substr(head_end + 4, want);
                complete = true;
            }
        }
        if (complete) {
            {
                // Recorded before the reply is made, so a client holding its answer finds the
                // request listed. The lock ends before the handler runs, which may therefore call
                // requests() itself.
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            TinyReply reply = handler_(req);
            auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!reply.drop) {
                std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
                for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
                out += "Content-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
                out += reply.body;
                std::size_t off = 0;
                while (off < out.size()) {
                    // One send may take only part of the reply; MSG_NOSIGNAL turns a vanished
                    // client into an error instead of a SIGPIPE.
                    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
        }
        ::close(fd);
    }
}

}  // namespace plenwarth::test
