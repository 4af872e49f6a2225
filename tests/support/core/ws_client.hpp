#pragma once
// A blocking WebSocket test client on loopback (Beast), bounded by a receive
// time-out, with an optional Origin header as a browser sends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace plenwarth::test {

class WsClient {
public:
    // Connects to ws://127.0.0.1:port/ and completes the handshake; throws on failure.
    explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next text frame; nothing on time-out, close or error.
    std::optional<std::string> recv_text();
    // The next message, text or binary; nothing on time-out, close or error.
    struct Message {
        bool text = false;
        std::string payload;
    };
    std::optional<Message> recv_message();
    // Sends a request and returns the next text frame parsed (throws when none).
    nlohmann::json request(const nlohmann::json& req);
    // Whether the server has closed the connection (a read ends with an error).
    bool closed_by_peer();
    // Drops the TCP connection without a close frame.
    void drop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
