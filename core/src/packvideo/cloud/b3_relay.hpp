#pragma once
// The relay channel of the remote viewing sessions: the WebSocket the station
// opens to the cloud's relay, which pairs it with the session's viewer.
//
//   auto conn = co_await RelayConn::connect(relay.url, relay.hub_token, clock);
//   co_await conn->send_text(relay_frame_text(relay_end_frame("eof")));
//   RelayFrame f = co_await conn->next();        // the reader runs all the time
//
// Address: the relay `url` without its trailing "/", then "/relay?token=" and
// the token percent-encoded as a query value (letters, digits and "-._~"
// stay). Only ws and wss; no user information; ws only to localhost,
// 127.0.0.1 or [::1] (the token travels in the address). Neither the address
// nor the token ever reaches a log line or a failure text.
//
// Connecting: at most 3 attempts, 5 s apart; each attempt (look-up, TCP, TLS,
// WebSocket handshake) has 30 s. TLS checks the chain against OpenSSL's
// default trust (SSL_CERT_FILE when set) and the host name or address.
// Incoming messages are capped at 1 MiB (a bigger one ends the connection).
//
// Once open, one read is always outstanding: a reader task keeps taking the
// relay's frames into the connection's inbox (so pings are answered while
// the session is busy sending), pausing while 256 wait unread. A close
// frame, a receive error or the end of the stream is the last frame.
//
// Sending: one frame at a time, each awaited; a send is never cancelled. A
// send fails (the connection is dropped) once a whole stall span (60 s)
// passes in which the peer acknowledged no byte of the connection (a large
// frame on a slow link goes on while bytes move), or when it is still running
// at the send deadline (set_send_deadline). Pauses follow the given Clock.
//
// Threads: a connection lives on the executor of the coroutine that made it
// and is used from there only. Heavy (Asio): include only where sessions are
// built.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth {

// ---- control frames ------------------------------------------------------------

// A text frame of the relay as the station reads it.
struct RelayCtl {
    enum class Kind { PeerJoined, PeerGone, PeerTimeout, Seek, EndAck, Error, Other };
    Kind kind = Kind::Other;
    std::uint64_t offset = 0;  // Seek: "byte_offset" when a non-negative integer, else 0
    std::string code;          // Error: "code" when a string, else empty
    bool operator==(const RelayCtl&) const = default;
};

// Reads one text frame: a JSON object whose "type" (a string, compared
// exactly) is "peer_joined", "peer_gone", "seek", "end_ack" or "error" (with
// "code" "peer_timeout": PeerTimeout); anything else, unreadable text
// included, is Other. Pure; never fails.
RelayCtl parse_relay_ctl(std::string_view text);

// ---- frames the station sends -------------------------------------------------

inline constexpr std::size_t kRelayChunkBytes = 262'144;
inline constexpr std::string_view kRelayMime = "video/mp4";

// One JSON object as a text frame: compact, keys ascending, UTF-8 as it is
// (bytes that are not UTF-8 replaced).
std::string relay_frame_text(const nlohmann::json& frame);
// {"bytes", "duration_sec" (seconds of `duration_ms`, always with a
// fraction), "file_name", "start_at" (RFC 3339 with "+00:00")}.
nlohmann::json relay_segment_entry(std::string_view file_name, std::uint64_t bytes, UtcTime start,
                                   std::int64_t duration_ms);
// The stream form of the meta frame: "file_name", "mime", "mime_type",
// "segments", "total_bytes", "type" "meta".
nlohmann::json relay_stream_meta(std::string_view file_name, std::uint64_t total_bytes,
                                 nlohmann::json segments);
// The download form: "file_name", "mime_type", "total_bytes", "type" "meta".
nlohmann::json relay_download_meta(std::string_view file_name, std::uint64_t total_bytes);
// {"code":"file_missing","message":"这段时间的录像已经不在了","type":"error"}.
nlohmann::json relay_error_frame();
// {"reason": reason, "type": "end"}; reasons "eof" and "session_timeout".
nlohmann::json relay_end_frame(std::string_view reason);

// ---- the address ----------------------------------------------------------------

// The refusal of an address the channel will not use (no address in it).
inline constexpr std::string_view kRelayAddressRefused = "中转地址不合法";

// The relay address of `url` and `hub_token`, or kRelayAddressRefused.
Result<std::string> relay_address(std::string_view url, std::string_view hub_token);

// ---- the connection -------------------------------------------------------------

struct RelayLimits {
    int attempts = 3;
    std::chrono::nanoseconds attempt_pause = std::chrono::seconds{5};
    std::chrono::nanoseconds attempt_limit = std::chrono::seconds{30};
    std::chrono::nanoseconds send_stall = std::chrono::seconds{60};
    std::size_t max_message = 1u << 20;
};

// What the relay sent. Close and End are the last frame of a connection;
// Control is a ping or a pong (answered by the WebSocket layer itself).
struct RelayFrame {
    enum class Kind { Text, Binary, Control, Close, End };
    Kind kind = Kind::End;
    std::string text;                         // Text
    std::optional<std::uint16_t> close_code;  // Close: its status code, none without one
    std::string error;                        // End: the receive error's text
};

class RelayConn {
public:
    struct Impl;
    explicit RelayConn(std::shared_ptr<Impl> impl);
    ~RelayConn();  // drops the connection when still open
    RelayConn(const RelayConn&) = delete;
    RelayConn& operator=(const RelayConn&) = delete;

    // Opens the channel; the failure after the last attempt is
    // "连接远程中转失败：{the last attempt's error text}"; a refused address
    // fails at once with kRelayAddressRefused as that text (no attempt).
    static boost::asio::awaitable<Result<std::unique_ptr<RelayConn>>> connect(
        std::string url, std::string hub_token, std::shared_ptr<Clock> clock,
        RelayLimits limits = {});

    // The next frame; after the last one, that one again.
    boost::asio::awaitable<RelayFrame> next();
    // The same, or nothing when the clock reaches `deadline` first.
    boost::asio::awaitable<std::optional<RelayFrame>> next_until(MonoTime deadline);
    // A frame already received, without waiting.
    std::optional<RelayFrame> try_next();
    // Waits for a frame (left in the inbox) or `span` of the clock, whichever
    // comes first; true when a frame is there.
    boost::asio::awaitable<bool> wait_frame(std::chrono::nanoseconds span);

    // The text (and the bytes) must stay alive until the send completes.
    boost::asio::awaitable<Status> send_text(std::string_view text);
    boost::asio::awaitable<Status> send_binary(const char* data, std::size_t size);
    // A send still running at `deadline` fails too (none: only the stall limit).
    void set_send_deadline(std::optional<MonoTime> deadline);
    // Whether the last failed send ended at the send deadline.
    bool send_deadline_hit() const;

    // Closes the sending half: a close frame without a status code (errors
    // ignored), then the connection is dropped.
    boost::asio::awaitable<void> close();
    // Drops the connection without a close frame.
    void drop();

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace plenwarth
