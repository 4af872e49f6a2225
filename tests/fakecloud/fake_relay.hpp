#pragma once
// A fake of the cloud's relay for the remote viewing sessions, and the
// viewer's side of it.
//
// FakeRelay listens on 127.0.0.1 (wss with the fake cloud's test CA, or ws
// when made with tls = false) and answers WebSocket upgrades of
// "/relay?token=<token>". Each session has a hub token (the station's) and a
// viewer token; the relay pairs the two connections of a session and
// forwards every frame both ways, text and binary alike, holding at most a
// few frames per direction (a side that stops reading stops the other). With
// `auto_join`, "peer_joined" goes to the hub (and to the viewer) once both
// are there. An unknown token is answered 401; an `expired` session's hub is
// closed with 4401 right after the upgrade. On demand: control frames to the
// hub ("peer_gone", the error "peer_timeout", anything), a close of the hub's
// connection with or without a code, upgrades left unanswered, and a relay
// that stops reading what the hub sends.
//
// RelayViewer is a blocking test client (Beast on a thread of its own) that
// reads all the time, unless told to stop, and keeps every message.
//
// Thread safety: every public member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth::test {

class FakeRelay {
public:
    struct Options {
        bool tls = true;
    };
    FakeRelay();
    explicit FakeRelay(Options opts);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    unsigned short port() const;
    // "wss://127.0.0.1:PORT" (or ws), the relay `url` of a claim.
    std::string url() const;

    struct Session {
        std::string hub_token;
        std::string viewer_token;
        bool auto_join = true;
        bool expired = false;  // the hub is closed with 4401 after its upgrade
    };
    void add_session(Session session);

    // Upgrades received and held without an answer from now on (true) or
    // answered again (false; held ones stay held).
    void set_unanswered_upgrade(bool hold);
    // Stops (true) or resumes reading the hub connections' frames.
    void set_stop_reading_hub(bool stop);

    // Sends a text frame to the session's hub, when connected.
    void send_to_hub(const std::string& hub_token, std::string text);
    // Sends a ping to the session's hub, when connected.
    void ping_hub(const std::string& hub_token);
    // Closes the session's hub connection with a close frame (`code`, or
    // none), or drops it without one (`drop`).
    void close_hub(const std::string& hub_token, std::optional<std::uint16_t> code,
                   bool drop = false);

    // Upgrade requests received (their targets as sent), in order.
    std::vector<std::string> upgrade_targets() const;
    // Waits (real time, bounded) until `n` upgrade requests have come.
    bool wait_upgrades(std::size_t n, std::chrono::milliseconds limit) const;
    // Waits until the session's hub is connected (true) or gone (false).
    bool wait_hub(const std::string& hub_token, bool connected,
                  std::chrono::milliseconds limit) const;
    // Bytes of binary frames the relay took from hubs.
    std::uint64_t hub_bytes_in() const;
    // Whether a close frame came from the hub of the session (and its code,
    // 0 for none).
    std::optional<std::uint16_t> hub_close_code(const std::string& hub_token) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class RelayViewer {
public:
    // Connects to `relay_url` + "/relay?token=" + `token` (wss trusting the
    // test CA, or ws); throws on failure. Without `keep`, binary payloads are
    // only counted (a benchmark's gigabytes), not kept. A relay that has not
    // taken the connection and answered the handshake within `open_limit`
    // fails it with asio's timed_out.
    RelayViewer(const std::string& relay_url, const std::string& token, bool keep = true,
                std::chrono::milliseconds open_limit = std::chrono::seconds{20});
    ~RelayViewer();
    RelayViewer(const RelayViewer&) = delete;
    RelayViewer& operator=(const RelayViewer&) = delete;

    struct Message {
        bool text = false;
        std::string payload;
    };
    // Every message so far, in order.
    std::vector<Message> messages() const;
    // The binary payloads so far, joined.
    std::string bytes() const;
    // Bytes of binary payloads so far (kept or not).
    std::uint64_t binary_bytes() const;
    // Waits until `n` binary bytes have come.
    bool wait_binary_bytes(std::uint64_t n, std::chrono::milliseconds limit) const;
    // The text messages so far.
    std::vector<std::string> texts() const;
    // Waits (real time) until the messages satisfy `pred`; false after `limit`.
    bool wait(const std::function<bool(const std::vector<Message>&)>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
    // Waits until a text message equal to `text` has come (after `from` messages).
    bool wait_text(const std::string& text, std::size_t from = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
    // Whether the connection has ended (close frame or error).
    bool ended() const;
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds{20}) const;

    void send_text(const std::string& text);
    // Stops reading (messages stay in the socket buffers) or resumes.
    void set_reading(bool reading);
    // Closes with a normal close frame.
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
