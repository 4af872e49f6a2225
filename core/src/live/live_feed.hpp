#pragma once
// The live feed of a camera in direct mode: one loopback TCP client of the
// recorder's tap (live/capture_outputs.hpp) per camera, shared by every viewer of
// the camera, demuxing the tap's MPEG-TS into the camera's FrameRing; the
// registry that the live manager and the session bridges share; the reaping
// of feeds nobody watches; and the fire-and-forget failure report of a
// session the manager refuses.
//
// A feed never ends because of its tap: a refused connection is retried
// after 500 ms plus 200 ms, a read that fails, times out
// (tap_read_timeout_secs, in real time) or meets the end of the stream
// flushes the last unit and reconnects after 200 ms. Only its stop flag ends
// it. Sequence numbers continue across reconnects (the ring outlives them).
//
// Threads: the registry's lock is an ordinary mutex held for short sections,
// never across a wait. Feed tasks run on the manager's io_context; they share
// only the ring (its own lock) and the stop flag with anyone else.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "cloud/machine_api.hpp"
#include "live/frame_ring.hpp"

namespace plenwarth::live {

inline constexpr std::size_t kTapReadBuffer = 65536;
// Pauses of a feed (the station's clock): after a refused connection
// kTapRetryWait then kTapReconnectWait; after a lost one kTapReconnectWait.
inline constexpr std::chrono::milliseconds kTapRetryWait{500};
inline constexpr std::chrono::milliseconds kTapReconnectWait{200};

// One camera's running feed.
struct FeedSlot {
    std::shared_ptr<FrameRing> ring;
    std::shared_ptr<std::atomic<bool>> stop;  // only ever set
    MonoTime since{};  // created, last handed to a starting session or released by an ending one
};

// The direct live manager's registry, shared with every session task.
struct LiveRegistry {
    std::mutex mutex;
    std::map<std::string, std::string> sessions;  // session id -> camera id; guarded by mutex
    std::map<std::string, FeedSlot> feeds;        // camera id -> feed; guarded by mutex
};

// What feeds run on: the executor of the manager's io_context, the
// station's clock and the tap port rule (live_tap_port; tests give their
// own listener's port).
struct FeedEnv {
    boost::asio::any_io_executor executor;
    std::shared_ptr<const Clock> clock;
    std::function<std::uint16_t(std::string_view camera_id)> tap_port;
};

// The feed task's body: connects to the camera's tap and fills `ring` until
// `stop` is seen (before each connection attempt and before each read).
// Logs "pv-live ingest connected camera_id={} port={}" at info for every
// connection; nothing else.
boost::asio::awaitable<void> ingest_main(FeedEnv env, std::string camera_id,
                                         std::shared_ptr<FrameRing> ring,
                                         std::shared_ptr<std::atomic<bool>> stop);

// The camera's ring, for a starting session. Takes the registry's lock.
// A running feed is shared (its `since` renewed, no new connection);
// otherwise a new ring and stop flag, a detached ingest_main on `env`'s
// executor, and a new slot.
std::shared_ptr<FrameRing> acquire_feed(LiveRegistry& registry, const FeedEnv& env,
                                        const std::string& camera_id);

// Stops and removes every feed whose camera has no session and whose
// `since` is at least ingest_idle_grace_secs (whole seconds) old at `now`.
// Takes the registry's lock.
void reap_ingests(LiveRegistry& registry, MonoTime now);

// Posts "failed" with `message` for the session from a detached task on
// `executor` (through the blocking pool); the outcome is ignored. Returns at
// once.
void report_live_failure(const boost::asio::any_io_executor& executor, const cloud::MachineApi& api,
                         std::string session_id, std::string message);

}  // namespace plenwarth::live
