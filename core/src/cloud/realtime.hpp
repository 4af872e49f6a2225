#pragma once
// The data service's realtime WebSocket (Phoenix channel protocol, JSON
// framing "1.0.0"): the transport and the frames.
//
// RealtimeSocket: one wss:// connection. TLS verifies the chain against the
// trusted store (SSL_CERT_FILE when set, as for HTTP) and the host name; the
// address must be wss:// and its base pass validate_supabase_url's host rule
// (ws:// only to localhost/127.0.0.1 is refused too: the key travels in the
// address). Incoming messages over 1 MiB end the connection with an error.
// Error texts never carry the address's query (the key is in it).
// One read and one write may be outstanding at the same time; a coroutine
// reads while another sends heartbeats. Not otherwise thread-safe: use it from
// the executor it was opened on. Every step has a bound: the name's lookup,
// the TCP connect and both handshakes share the connect time-out; each send
// has its own.
//
// Frames: phx_* build the outgoing messages (compact JSON, members in
// ascending order of their names); read_phx_frame reads an incoming one;
// insert_record picks the row of an INSERT change notice.
//
// Channels: PhxSocket is the blocking view of one connection that the
// station's channel threads use (the print-job channel of each binding and
// the signal-table session): a subscription (topic, table, event, filters)
// is joined with phx_await_join and its messages read with phx_next. Reads
// block until a frame, a deadline on the station's clock, or a stop request,
// so an idle channel sleeps. The key (in the address) never appears in an
// error text.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth::cloud {

inline constexpr std::size_t kRealtimeMaxMessage = 1u << 20;

// A print job row holds a whole document: the job channel's messages may be
// this large.
inline constexpr std::size_t kRealtimeMaxJobMessage = 32u << 20;

// "wss://{base without leading https:// then
// http://}/realtime/v1/websocket?apikey={key}&vsn=1.0.0", the key percent-encoded as a query value;
// a port and a path of the base stay.
std::string realtime_url(std::string_view supabase_url, std::string_view apikey);

struct RealtimeError {
    enum class Kind {
        Timeout,  // not open within the connect time-out
        Connect,  // refused address, DNS, TCP, TLS, HTTP upgrade
        Closed,   // the peer ended the stream (close frame or EOF)
        Read,     // a read failed (reset, oversize message, ...)
        Write,    // a send failed
    };
    Kind kind = Kind::Connect;
    std::string message;  // never the address's query
};

struct RealtimeOptions {
    // From the start of the name's lookup to the end of the WebSocket handshake.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{15}};
    // Each send, from its start to the last byte handed to the kernel; a send
    // past it closes the connection.
    std::chrono::milliseconds send_timeout{std::chrono::seconds{15}};
    std::size_t max_message = kRealtimeMaxMessage;
    // The host's addresses when the caller looked the name up; empty: the
    // connect looks it up itself (within the connect time-out).
    std::vector<std::string> addresses;
};

struct RealtimeFrame {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string data;
};

class RealtimeSocket {
public:
    RealtimeSocket(RealtimeSocket&&) noexcept;
    RealtimeSocket& operator=(RealtimeSocket&&) noexcept;
    ~RealtimeSocket();

    // Opens `url` (wss://host[:port]/path?query) on the current coroutine's
    // executor within `opts.connect_timeout` (real time), the name's lookup
    // included.
    static boost::asio::awaitable<std::expected<RealtimeSocket, RealtimeError>> connect(
        std::string url, RealtimeOptions opts = {});

    // Sends one text frame within the send time-out (Write when it fails or
    // times out; a time-out closes the connection).
    boost::asio::awaitable<std::expected<void, RealtimeError>> send_text(std::string text);
    // The next data frame; pings are answered and pongs skipped underneath.
    // Closed at the end of the stream, Read on an error or an oversize message.
    boost::asio::awaitable<std::expected<RealtimeFrame, RealtimeError>> read();
    // Closes at once (no close handshake); pending operations end with an error.
    void close();

private:
    struct Impl;
    explicit RealtimeSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// ---- Phoenix frames -------------------------------------------------------

struct PhxFrame {
    std::string event;
    std::string topic;                    // "" when absent or not a text
    std::optional<std::string> ref;       // texts only
    std::optional<std::string> join_ref;  // texts only
    nlohmann::json payload;               // null when absent
};

// The JSON of an incoming text frame; nothing when it does not parse. Every
// reader of incoming frames parses through this one function.
std::optional<nlohmann::json> parse_frame_json(std::string_view text);

// Reads one incoming text frame: a JSON object whose "event" is a text.
// Nothing for anything else (not JSON, not an object, no event, over 1 MiB).
std::optional<PhxFrame> read_phx_frame(std::string_view text);

// The "record" object of a change notice: event "postgres_changes" with
// payload.data.type "INSERT" and payload.data.record an object; else nothing.
std::optional<nlohmann::json> insert_record(const PhxFrame& frame);

// {"event":"phx_join","join_ref":ref,"payload":payload,"ref":ref,"topic":topic}
std::string phx_join(std::string_view topic, std::string_view ref, const nlohmann::json& payload);
// {"event":"phx_leave","payload":{},"ref":ref,"topic":topic}
std::string phx_leave(std::string_view topic, std::string_view ref);
// {"event":"heartbeat","payload":{},"ref":"<ref>","topic":"phoenix"}
std::string phx_heartbeat(std::uint64_t ref);
// The join config asking for `event` changes of `table` (schema public), one
// entry per filter, in order, e.g. filter "hub_id=eq.r1".
nlohmann::json phx_changes_config(std::string_view event, std::string_view table,
                                  const std::vector<std::string>& filters);
// The same for "INSERT".
nlohmann::json phx_insert_config(std::string_view table, const std::vector<std::string>& filters);

// What a channel subscribes to.
struct PhxSubscription {
    std::string topic;                 // "realtime:print_jobs"
    std::string table;                 // "print_jobs"
    std::string event;                 // "INSERT"
    std::vector<std::string> filters;  // "organization_id=eq.ORG", one entry each
};
// The join message of a subscription, with ref and join_ref "1".
std::string phx_join_message(const PhxSubscription& sub);

// ---- blocking channel connections ----------------------------------------------

// One incoming frame.
struct PhxIncoming {
    enum class Kind { Text, Other, Closed, Error };
    Kind kind = Kind::Other;
    std::string data;  // text of a Text frame; error text of an Error
};

// A connection seen from a channel thread.
class PhxSocket {
public:
    virtual ~PhxSocket() = default;
    // Nothing on success, else the error's text. Bounded by the connection's
    // send time-out.
    virtual std::optional<std::string> send_text(std::string_view text) = 0;
    // The next frame: waits until one comes, `clock` reaches `deadline`, or
    // `stop` is requested; nothing when none came. With a deadline already
    // passed it only takes a frame that is there.
    virtual std::optional<PhxIncoming> read(const Clock& clock, MonoTime deadline,
                                            const std::stop_token& stop) = 0;
};

struct PhxConnectError {
    bool timed_out = false;
    std::string text;
};

// Opens the WebSocket at `url` within `timeout`; returns early, with an
// error, when `stop` is requested.
using PhxConnector = std::function<std::expected<std::unique_ptr<PhxSocket>, PhxConnectError>(
    const std::string& url, std::chrono::seconds timeout, std::stop_token stop)>;

// How many bytes of received messages a channel holds for its reader: 64 MiB,
// or two messages of `max_message` when that is more.
std::size_t realtime_queue_limit(std::size_t max_message);

// The queue of received messages of a RealtimeChannel.
struct RealtimeQueueStats {
    std::size_t limit = 0;       // bytes
    std::size_t bytes = 0;       // held now
    std::size_t peak_bytes = 0;  // the most held at any time
    bool reader_held = false;    // the connection is not read until there is room
};

// The data service's realtime WebSocket (chain and host name verified) for
// one channel thread, which runs the connection's event loop itself while it
// opens, sends or reads: no thread of its own, so an idle channel's heartbeat
// wakes only its own thread. Use it from one thread at a time. Messages that
// arrive while the channel sends are queued, at most `queue_limit` bytes:
// while another whole message would not fit, the connection is not read, so
// TCP holds the sender back. Messages are delivered whole and in order.
class RealtimeChannel final : public PhxSocket {
public:
    // Opens `url` within `opts.connect_timeout` (real time, the name's lookup
    // included); returns early when `stop` is requested ("连接已取消").
    // `queue_limit` 0: realtime_queue_limit(opts.max_message).
    static std::expected<std::unique_ptr<RealtimeChannel>, PhxConnectError> open(
        const std::string& url, RealtimeOptions opts, std::size_t queue_limit = 0,
        std::stop_token stop = {});
    ~RealtimeChannel() override;

    std::optional<std::string> send_text(std::string_view text) override;
    std::optional<PhxIncoming> read(const Clock& clock, MonoTime deadline,
                                    const std::stop_token& stop) override;
    RealtimeQueueStats queue_stats() const;

private:
    struct Impl;
    explicit RealtimeChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// RealtimeChannel::open with incoming messages capped at `max_message`.
PhxConnector realtime_connector(std::size_t max_message = kRealtimeMaxMessage);

// How a join ended.
struct PhxJoinResult {
    enum class Kind { Joined, Refused, Closed, ReadError, Timeout, Stopped };
    Kind kind = Kind::Timeout;
    nlohmann::json reply;  // the phx_reply of Joined and Refused
    std::string error;     // the read error's text
};

// Waits for the join's reply after the join was sent: the first "phx_reply"
// (whatever its topic or ref) settles it, "ok" status joined, anything else
// refused. Non-JSON texts, other events and non-text frames are skipped.
// `timeout` runs on `clock`.
PhxJoinResult phx_await_join(PhxSocket& sock, const Clock& clock, std::chrono::nanoseconds timeout,
                             std::stop_token stop = {});

// One step of a joined channel.
struct PhxEvent {
    enum class Kind {
        Quiet,          // no frame within the wait
        Record,         // a "postgres_changes" with payload.data.record
        Ignored,        // anything else that arrived
        ChannelClosed,  // "phx_close" or "phx_error" for the joined topic
        Closed,         // the connection ended
        ReadError,      // a read failed (`error`)
    };
    Kind kind = Kind::Quiet;
    nlohmann::json record;  // the record as sent, whatever its JSON type
    std::string error;
};

// Reads the next frame (waiting until `deadline` on `clock` or `stop`) and
// classifies it.
PhxEvent phx_next(PhxSocket& sock, const Clock& clock, MonoTime deadline,
                  const std::stop_token& stop, std::string_view topic);

// The silence watch of a joined channel: a channel that hears no frame at all
// (heartbeat replies included) for `limit` is taken for dead.
struct PhxSilence {
    std::chrono::seconds limit{60};
    MonoTime last_heard{};
    MonoTime deadline() const { return last_heard + limit; }
    bool over(MonoTime now) const { return now - last_heard >= limit; }
};

}  // namespace plenwarth::cloud
