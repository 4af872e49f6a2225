#include "support/core/ws_client.hpp"

// The client side of the WebSocket protocol written out over a blocking
// socket: the opening handshake (checked as a browser checks it), masked
// frames out, frames in with fragments joined, pings answered and a close
// answered. Beast's stream did the same in a unit that took minutes to
// compile; this one also honours the time-out on every read and write (Asio's
// blocking calls wait again after the socket's time-out).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace plenwarth::test {

namespace {

enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

constexpr std::size_t kMaxHandshakeBytes = 16 * 1024;
constexpr std::uint64_t kMaxMessageBytes = 64ull * 1024 * 1024;

// What a read ended with.
enum class ReadEnd { Message, TimedOut, Closed };

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of header `name` (lower case) in an HTTP head, or nothing.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(const std::string& value, std::string_view token) {
    const std::string v = lower(value);
    std::size_t start = 0;
    while (start <= v.size()) {
        std::size_t end = v.find(',', start);
        if (end == std::string::npos) end = v.size();
        std::string_view item(v.data() + start, end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == token) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

struct WsClient::Impl {
    int fd = -1;
    std::string in;      // bytes received and not yet taken as frames
    bool ended = false;  // the peer closed, or the stream broke
    bool sent_close = false;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;
                throw std::runtime_error(std::string("websocket write failed: ") +
                                         std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Appends what the socket gives to `in`; false on time-out, close or error.
    bool fill(ReadEnd& why) {
        char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                in.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                why = ReadEnd::TimedOut;
            } else {
                ended = true;
                why = ReadEnd::Closed;
            }
            return false;
        }
    }

    // One frame, masked as a client must.
    void send_frame(Opcode op, std::string_view payload) {
        std::string frame;
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<char>(0x80 | op));
        const std::uint64_t len = payload.size();
        if (len < 126) {
            frame.push_back(static_cast<char>(0x80 | len));
        } else if (len <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(len >> 8));
            frame.push_back(static_cast<char>(len & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.push_back(static_cast<char>((len >> shift) & 0xFF));
        }
        std::uint8_t mask[4];
        secure_random(mask);
        frame.append(reinterpret_cast<const char*>(mask), 4);
        // Masked in place over plain pointers: a character appended at a time
        // took seconds of a test's CPU for a message of megabytes in the
        // unoptimised, sanitized test build.
        const std::size_t at = frame.size();
        frame.resize(at + payload.size());
        char* out = frame.data() + at;
        const char* in = payload.data();
        for (std::size_t i = 0; i < payload.size(); ++i)
            out[i] = static_cast<char>(in[i] ^ static_cast<char>(mask[i & 3]));
        write_all(frame);
    }

    // Answers the peer's close (echoing its code) and ends the stream.
    void answer_close(std::string_view payload) {
        ended = true;
        if (sent_close) return;
        sent_close = true;
        try {
            send_frame(kClose, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
        } catch (const std::exception&) {
            // The peer may be gone already.
        }
    }

    // The next data message (text or binary), with pings answered and a close
    // answered on the way.
    ReadEnd read_message(std::string& message, bool& is_text) {
        if (ended) return ReadEnd::Closed;
        message.clear();
        std::optional<Opcode> started;
        for (;;) {
            // The frame head: 2 bytes, the extended length, no mask from a server.
            ReadEnd why = ReadEnd::Closed;
            while (in.size() < 2)
                if (!fill(why)) return why;
            const auto b0 = static_cast<std::uint8_t>(in[0]);
            const auto b1 = static_cast<std::uint8_t>(in[1]);
            const bool fin = b0 & 0x80;
            const auto op = static_cast<Opcode>(b0 & 0x0F);
            std::size_t head = 2;
            std::uint64_t len = b1 & 0x7F;
            if (len == 126) head += 2;
            if (len == 127) head += 8;
            while (in.size() < head)
                if (!fill(why)) return why;
            if (len >= 126) {
                len = 0;
                for (std::size_t i = 2; i < head; ++i)
                    len = (len << 8) | static_cast<std::uint8_t>(in[i]);
            }
            const bool control = op & 0x08;
            // Reserved bits (no extension was offered), a masked frame from
            // the server, an unknown opcode or an oversized control frame
            // break the protocol: the stream ends as Beast ends it.
            const bool known = op == kContinuation || op == kText || op == kBinary ||
                               op == kClose || op == kPing || op == kPong;
            if ((b0 & 0x70) || (b1 & 0x80) || !known || (control && (!fin || len > 125)) ||
                len > kMaxMessageBytes || message.size() + len > kMaxMessageBytes) {
                answer_close("\x03\xEA");  // 1002, protocol error
                return ReadEnd::Closed;
            }
            while (in.size() < head + len)
                if (!fill(why)) return why;
            std::string payload = in.substr(head, static_cast<std::size_t>(len));
            in.erase(0, head + static_cast<std::size_t>(len));

            if (op == kPing) {
                send_frame(kPong, payload);
                continue;
            }
            if (op == kPong) continue;
            if (op == kClose) {
                answer_close(payload);
                return ReadEnd::Closed;
            }
            // Data: a first frame (text or binary) and its continuations.
            if ((op == kContinuation) != started.has_value()) {
                answer_close("\x03\xEA");
                return ReadEnd::Closed;
            }
            if (!started) started = op;
            message += payload;
            if (!fin) continue;
            is_text = *started == kText;
            if (is_text && !is_valid_utf8(message)) {
                answer_close("\x03\xEF");  // 1007, invalid frame payload data
                return ReadEnd::Closed;
            }
            return ReadEnd::Message;
        }
    }
};

WsClient::WsClient(std::uint16_t port, std::optional<std::string> origin,
                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->fd < 0) throw std::runtime_error("websocket: no socket");
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("websocket connect failed: ") + std::strerror(errno));

    std::uint8_t nonce[16];
    secure_random(nonce);
    const std::string key = base64_encode(std::string_view(reinterpret_cast<char*>(nonce), 16));
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: " +
                          key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    request += "\r\n";
    impl_->write_all(request);

    std::size_t end;
    while ((end = impl_->in.find("\r\n\r\n")) == std::string::npos) {
        ReadEnd why = ReadEnd::Closed;
        if (impl_->in.size() > kMaxHandshakeBytes || !impl_->fill(why))
            throw std::runtime_error("websocket handshake: no complete answer");
    }
    const std::string head = impl_->in.substr(0, end + 2);
    impl_->in.erase(0, end + 4);  // what follows are the server's first frames
    const Sha1Digest digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const std::string accept = base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    const auto upgrade = header_value(head, "upgrade");
    const auto connection = header_value(head, "connection");
    if (!head.starts_with("HTTP/1.1 101") || !upgrade || lower(*upgrade) != "websocket" ||
        !connection || !has_token(*connection, "upgrade") ||
        header_value(head, "sec-websocket-accept") != accept)
        throw std::runtime_error("websocket handshake refused: " + head.substr(0, head.find('\r')));
}

WsClient::~WsClient() { drop(); }

void WsClient::send_text(const std::string& text) { impl_->send_frame(kText, text); }

void WsClient::send_binary(const std::string& bytes) { impl_->send_frame(kBinary, bytes); }

std::optional<std::string> WsClient::recv_text() {
    for (int i = 0; i < 1000; ++i) {
        std::string message;
        bool is_text = false;
        if (impl_->read_message(message, is_text) != ReadEnd::Message) return std::nullopt;
        if (is_text) return message;
    }
    return std::nullopt;
}

std::optional<WsClient::Message> WsClient::recv_message() {
    Message m;
    if (impl_->read_message(m.payload, m.text) != ReadEnd::Message) return std::nullopt;
    return m;
}

nlohmann::json WsClient::request(const nlohmann::json& req) {
    send_text(req.dump());
    auto text = recv_text();
    if (!text) throw std::runtime_error("no answer");
    return nlohmann::json::parse(*text);
}

bool WsClient::closed_by_peer() {
    std::string message;
    bool is_text = false;
    return impl_->read_message(message, is_text) == ReadEnd::Closed;
}

void WsClient::drop() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
    impl_->ended = true;
}

}  // namespace plenwarth::test
