#pragma once
// The signalling bridge of one direct live session: polls the machine API
// for the viewer's offer, ICE candidates and the session's status, passes
// them to the session's peer, posts the peer's answer and the session's
// status ("active" with the bytes sent, "failed" with the viewer's
// sentence), ends the peer when the cloud, the viewer or the poll failures
// say so, reports the peer's end, and finally takes the session out of the
// registry and renews its camera's feed slot.
//
// The peer is reached through PeerLink, so the bridge needs nothing of the
// WebRTC stack. Every HTTP call runs through run_blocking; waits follow the
// station's clock.
//
// Threads: the bridge is one coroutine on the live manager's io_context; it
// handles one thing at a time (a poll or a post is awaited before the next
// tick or event). The peer runs on a thread of its own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "cloud/machine_api.hpp"
#include "cloud/machine_records.hpp"
#include "live/frame_ring.hpp"
#include "live/live_feed.hpp"
#include "live/live_types.hpp"

namespace plenwarth::live {

// Events of a peer, in the order the peer may send them.
struct LinkAnswer {
    std::string sdp;
};
struct LinkConnected {};
struct LinkBytesSent {
    std::uint64_t total = 0;
};
// The peer's last diagnostic counters, kept for the report of its end.
struct LinkDiag {
    std::shared_ptr<const LivePeerDiag> diag;
};
struct LinkFailed {
    std::string sentence;
};
struct LinkClosed {};
using LinkEvent =
    std::variant<LinkAnswer, LinkConnected, LinkBytesSent, LinkDiag, LinkFailed, LinkClosed>;

// Room in a peer's event queue; a full queue makes the peer wait.
inline constexpr std::size_t kLinkEventCapacity = 64;

// The queue of a peer's events: the peer's thread pushes (waiting while 64
// are queued), the bridge's coroutine takes. After close() pushes fail and
// the taker gets what is queued, then none. Thread-safe.
class LinkEventQueue {
public:
    // False when closed.
    bool push(LinkEvent event);
    void close();
    // Waits until an event is queued or the queue is closed, taking nothing:
    // a wait that loses a race (`timer || ready()`) loses no event. Cancellable.
    boost::asio::awaitable<void> ready();
    // The next event without waiting, or none when nothing is queued (after
    // ready() with one taker: none means closed and empty).
    std::optional<LinkEvent> take_now();
    // The next event, or none once closed and empty. Not for races: the
    // event it takes is lost if the other side of a `||` wins.
    boost::asio::awaitable<std::optional<LinkEvent>> take();

private:
    std::mutex mutex_;
    std::condition_variable space_;
    std::deque<LinkEvent> queue_;  // guarded by mutex_
    bool closed_ = false;          // guarded by mutex_
    Notify ready_;
};

// A running peer as the bridge sees it. Commands to a peer that has ended
// are dropped.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    virtual void offer(std::string sdp) = 0;
    virtual void candidate(std::string line) = 0;
    virtual void close() = 0;
    // The peer's events (closed when the peer has ended).
    virtual LinkEventQueue& events() = 0;
    // Waits (blocking, at most `limit`) for the peer's thread to end after
    // close(); true when it ended. Called from the blocking pool, or by a
    // stopping manager while the bridge may be joining too (both are safe).
    virtual bool join(std::chrono::milliseconds limit) = 0;
};

// How long a closed peer may take to end.
inline constexpr std::chrono::milliseconds kPeerJoinLimit{3000};

// The peers of the running sessions, so that a stopping manager can end
// them: a session's bridge adds its peer once started and removes it when
// the peer has been joined. Thread-safe (one lock, never held across a
// close or a join).
class LivePeers {
public:
    // A peer added after close_all() is closed at once (and kept for the join).
    void add(const std::string& session_id, std::shared_ptr<PeerLink> peer);
    void remove(const std::string& session_id);
    std::size_t size() const;
    // Closes every peer, then joins them all within `limit` in total; true
    // when all of them ended.
    bool close_all(std::chrono::milliseconds limit = kPeerJoinLimit);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PeerLink>> peers_;  // guarded by mutex_
    bool closing_ = false;                                    // guarded by mutex_
};

// Starts a peer for `fps` reading `ring`; the error is the viewer's
// sentence when no peer could be started.
using PeerStarter = std::function<std::expected<std::unique_ptr<PeerLink>, std::string>(
    std::uint32_t fps, std::shared_ptr<FrameRing> ring)>;

struct BridgeEnv {
    std::shared_ptr<const Clock> clock;
    PeerStarter start_peer;
    PeerEndReport report_peer_end;
    // Where the running peers are listed for a stopping manager (optional).
    std::shared_ptr<LivePeers> peers;
};

// The sentence posted when the peer's thread cannot start.
inline constexpr std::string_view kPeerStartFailed = "实况连接内部出错，已结束，请重新打开实况。";

// One signal of a poll reply.
struct LiveSignal {
    std::optional<std::uint64_t> seq;  // a non-negative integer "seq", else none
    std::string kind;                  // "" when not a text
    nlohmann::json payload;
};
struct SignalPoll {
    std::vector<LiveSignal> signals;
    std::optional<std::string> session_status;
};
// The parts of a poll receipt the bridge uses; lenient (a "signals" that is
// not a list is no signal, an element that is not an object has no seq and
// no kind). Pure.
SignalPoll read_signal_poll(const nlohmann::json& receipt);

// The session's whole bridge; returns once the session has left the
// registry.
boost::asio::awaitable<void> live_session_bridge(cloud::MachineApi api,
                                                 cloud::ClaimedLiveSession session,
                                                 std::shared_ptr<FrameRing> ring,
                                                 std::shared_ptr<LiveRegistry> registry,
                                                 std::uint32_t fps, BridgeEnv env);

}  // namespace plenwarth::live
