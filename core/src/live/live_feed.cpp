/*
 * Fills each camera's ring from the recorder's local tap and decides how long that work lasts.
 * acquire_feed shares a running feed or starts a detached ingest_main, which reads, demuxes and
 * pushes until its stop flag is set. reap_ingests sets that flag once the camera has no session
 * and its grace has passed. Slot and task both hold the ring and the flag by shared pointer, so
 * either may go first.
 */
#include "live/live_feed.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <vector>

#include "base/async_wait.hpp"
#include "base/log_field.hpp"
#include "config/live_debug.hpp"
#include "live/ts_demux.hpp"

namespace plenwarth::live {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One read of the tap bounded by `timeout` of real time: the bytes read, or
// 0 for a time-out, an error or the end of the stream.
asio::awaitable<std::size_t> read_some(tcp::socket& socket, std::vector<std::uint8_t>& buf,
                                       std::chrono::seconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The first operation to finish cancels the other; index 0 is the read, index 1 the timer.
    // Errors arrive as values through kTuple, so a failed read counts as finished and ends the
    // wait at once instead of leaving it to the timer.
    auto result =
        co_await (socket.async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
    if (result.index() != 0) co_return 0;
    auto [ec, n] = std::get<0>(result);
    co_return ec ? 0 : n;
}

void push_all(FrameRing& ring, std::vector<AuBytes>& units) {
    for (auto& au : units) ring.push(std::move(au));
    // The vector is reused for the next read, so the moved-from units must not stay in it.
    units.clear();
}

}  // namespace

asio::awaitable<void> ingest_main(FeedEnv env, std::string camera_id,
                                  std::shared_ptr<FrameRing> ring,
                                  std::shared_ptr<std::atomic<bool>> stop) {
    const auto executor = co_await asio::this_coro::executor;
    // Asked once per feed: every reconnect goes to the same port.
    const std::uint16_t port = env.tap_port(camera_id);
    const tcp::endpoint tap(asio::ip::address_v4::loopback(), port);
    while (!stop->load()) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(tap, kTuple);
        if (ec) {
            co_await async_sleep(*env.clock, kTapRetryWait);
            co_await async_sleep(*env.clock, kTapReconnectWait);
            continue;
        }
        spdlog::info("pv-live ingest connected camera_id={} port={}", log_field(camera_id), port);
        // A new demuxer per connection, so a partial unit of the lost stream is never joined to
        // bytes of the next one.
        TsDemuxer demuxer;
        std::vector<AuBytes> units;
        std::vector<std::uint8_t> buf(kTapReadBuffer);
        while (!stop->load()) {
            // Looked up before each read, so a changed knob applies from the next read on.
            const auto timeout = std::chrono::seconds{live_debug_params().tap_read_timeout_secs};
            const std::size_t n = co_await read_some(socket, buf, timeout);
            // A stop set during a read is seen only after that read returns, so a stopped feed can
            // linger for up to one time-out.
            if (n == 0) break;
            demuxer.push(std::span(buf).first(n), units);
            push_all(*ring, units);
        }
        demuxer.finish(units);
        push_all(*ring, units);
        boost::system::error_code ignored;
        socket.close(ignored);
        co_await async_sleep(*env.clock, kTapReconnectWait);
    }
}

std::shared_ptr<FrameRing> acquire_feed(LiveRegistry& registry, const FeedEnv& env,
                                        const std::string& camera_id) {
    std::lock_guard lock(registry.mutex);
    const MonoTime now = env.clock->mono();
    if (auto it = registry.feeds.find(camera_id); it != registry.feeds.end()) {
        // The renewed time keeps reap_ingests from stopping the feed while its new session is not
        // yet in the sessions map.
        it->second.since = now;
        return it->second.ring;
    }
    FeedSlot slot{std::make_shared<FrameRing>(), std::make_shared<std::atomic<bool>>(false), now};
    // The task gets its own copies of the ring and flag pointers here, before the slot is moved
    // into the map.
    asio::co_spawn(env.executor, ingest_main(env, camera_id, slot.ring, slot.stop), asio::detached);
    auto ring = slot.ring;
    registry.feeds.emplace(camera_id, std::move(slot));
    return ring;
}

void reap_ingests(LiveRegistry& registry, MonoTime now) {
    std::lock_guard lock(registry.mutex);
    std::set<std::string> watched;
    for (const auto& [session, camera] : registry.sessions) watched.insert(camera);
    for (auto it = registry.feeds.begin(); it != registry.feeds.end();) {
        // Truncated to whole seconds: with a grace of 30, a feed idle for 29.9 s counts as 29 and
        // stays. The clamp below turns a negative age into 0; converted to unsigned as it is, it
        // would look enormous and stop a fresh feed.
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.since);
        if (watched.contains(it->first) ||
            static_cast<std::uint64_t>(std::max<std::int64_t>(idle.count(), 0)) <
                live_debug_params().ingest_idle_grace_secs) {
            ++it;
            continue;
        }
        // The flag must be set before the erase, which removes the registry's only way to reach
        // the task. A later viewer gets a new ring, numbered from 0 again.
        it->second.stop->store(true);
        it = registry.feeds.erase(it);
    }
}

namespace {
// Owns its arguments in the coroutine frame (a capturing lambda would not).
asio::awaitable<void> post_failure(cloud::MachineApi api, std::string session_id,
                                   std::string message) {
    // Capturing by reference works because this coroutine stays suspended, with its arguments
    // alive in the frame, until the call has finished.
    co_await run_blocking(
        [&] { return api.live_status(session_id, "failed", message, std::nullopt, std::nullopt); });
}
}  // namespace

void report_live_failure(const asio::any_io_executor& executor, const cloud::MachineApi& api,
                         std::string session_id, std::string message) {
    asio::co_spawn(executor, post_failure(api, std::move(session_id), std::move(message)),
                   asio::detached);
}

}  // namespace plenwarth::live
