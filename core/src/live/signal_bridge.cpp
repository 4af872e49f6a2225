/*
 * Drives one direct live session from the start of its peer to its removal from the registry, as a
 * single coroutine. The main loop races a poll timer against the peer's event queue: a tick
 * fetches signals and hands offers and candidates to the peer, while an event becomes a status
 * post or updates the kept byte total and diagnostics. The loop ends through one flag; the peer is
 * then closed, its last events are drained unless a failure was already reported, the session is
 * unregistered and the peer joined. A mutex-guarded queue links the peer's thread to the
 * coroutine, and a shared list of peers lets a stopping manager end them.
 */
#include "live/signal_bridge.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_wait.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "config/live_debug.hpp"

namespace plenwarth::live {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

// ---- the peer's event queue -------------------------------------------------------

bool LinkEventQueue::push(LinkEvent event) {
    {
        std::unique_lock lock(mutex_);
        // Blocks the calling thread, so this belongs on the peer's thread and not on the
        // io_context. Testing the closed flag here as well frees a producer stuck on a full queue
        // when the queue closes.
        space_.wait(lock, [&] { return closed_ || queue_.size() < kLinkEventCapacity; });
        if (closed_) return false;
        queue_.push_back(std::move(event));
    }
    // Signalled after the lock is released, so the woken taker doesn't run straight into a held
    // mutex.
    ready_.notify();
    return true;
}

void LinkEventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes all waiting producers, since each must see the closed flag and return false; the
    // second signal lets a waiting taker find the queue closed. Queued events stay for the taker.
    space_.notify_all();
    ready_.notify();
}

asio::awaitable<void> LinkEventQueue::ready() {
    // The state is checked again after each wake, because a signal may refer to an event that has
    // already been taken.
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() || closed_) co_return;
        }
        if (!co_await async_wait(ready_)) co_return;  // cancelled
    }
}

std::optional<LinkEvent> LinkEventQueue::take_now() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    LinkEvent e = std::move(queue_.front());
    queue_.pop_front();
    // One event taken frees one place, so waking one producer is enough.
    space_.notify_one();
    return e;
}

asio::awaitable<std::optional<LinkEvent>> LinkEventQueue::take() {
    co_await ready();
    co_return take_now();
}

// ---- poll replies ---------------------------------------------------------------

SignalPoll read_signal_poll(const json& receipt) {
    // Unusable parts fall back to defaults instead of failing the poll. A list element that isn't
    // an object still yields an entry, with no seq and an empty kind, which the bridge then passes
    // over.
    SignalPoll poll;
    if (!receipt.is_object()) return poll;
    if (auto it = receipt.find("session_status"); it != receipt.end() && it->is_string())
        poll.session_status = it->get<std::string>();
    auto list = receipt.find("signals");
    if (list == receipt.end() || !list->is_array()) return poll;
    for (const auto& item : *list) {
        LiveSignal s;
        if (item.is_object()) {
            if (auto seq = item.find("seq"); seq != item.end()) {
                if (seq->is_number_unsigned()) {
                    s.seq = seq->get<std::uint64_t>();
                } else if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0) {
                    s.seq = static_cast<std::uint64_t>(seq->get<std::int64_t>());
                }
            }
            if (auto kind = item.find("kind"); kind != item.end() && kind->is_string())
                s.kind = kind->get<std::string>();
            if (auto payload = item.find("payload"); payload != item.end()) s.payload = *payload;
        }
        poll.signals.push_back(std::move(s));
    }
    return poll;
}

// ---- the running peers -----------------------------------------------------------

void LivePeers::add(const std::string& session_id, std::shared_ptr<PeerLink> peer) {
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        peers_[session_id] = peer;
        // Read under the same lock as the insertion: either close_all() finds this peer in its
        // copy of the list, or the flag is already set and the peer is closed below. Without that,
        // a peer added during a stop could be missed.
        closing = closing_;
    }
    if (closing) peer->close();
}

void LivePeers::remove(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    peers_.erase(session_id);
}

std::size_t LivePeers::size() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

bool LivePeers::close_all(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<PeerLink>> peers;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // The copied pointers keep each peer alive for the join, even if its bridge removes it
        // from the map meanwhile.
        for (const auto& [id, peer] : peers_) peers.push_back(peer);
    }
    // All are told first, so they end side by side within the one limit.
    for (const auto& peer : peers) peer->close();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (const auto& peer : peers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The join stands left of the && so that it still runs after an earlier peer has failed to
        // end. The limit is shared: with 3000 ms, a first join taking 2000 ms leaves about 1000 ms
        // for the next. Once the time is used up, the remaining peers are asked with a zero wait.
        all = peer->join(std::max(left, std::chrono::milliseconds::zero())) && all;
    }
    return all;
}

// ---- the bridge -------------------------------------------------------------------

namespace {

// Failures in a row between repeated warnings; the first is logged too, so a long outage logs
// failures 1, 40, 80 and so on, until the failure limit ends the session.
constexpr std::uint64_t kPollWarnEvery = 40;

std::optional<std::string> payload_text(const json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// State of one session, touched by its one coroutine and therefore without a lock. The knobs are
// read once at construction, so later changes don't reach a running session. The camera id is
// derived from the session member, which must stay declared before it.
class Bridge {
public:
    Bridge(cloud::MachineApi api, cloud::ClaimedLiveSession session,
           std::shared_ptr<FrameRing> ring, std::shared_ptr<LiveRegistry> registry,
           std::uint32_t fps, BridgeEnv env)
        : api_(std::move(api)),
          session_(std::move(session)),
          ring_(std::move(ring)),
          registry_(std::move(registry)),
          fps_(fps),
          env_(std::move(env)),
          knobs_(live_debug_params()),
          // Trimmed, as the session was admitted and its feed started.
          camera_id_(trim(session_.camera_id.value_or(""))) {}

    asio::awaitable<void> run() {
        auto started = env_.start_peer(fps_, ring_);
        if (!started) {
            // No peer at all: the viewer learns why, and the session must not
            // keep its place against the limit.
            co_await post_failed(std::string(kPeerStartFailed));
            report("failed");
            unregister();
            co_return;
        }
        peer_ = std::move(*started);
        if (env_.peers) env_.peers->add(id(), peer_);
        co_await main_loop();
        peer_->close();
        // A failure handled in the main loop has already been posted and reported; draining then
        // would report the end a second time.
        if (!reported_) co_await drain();
        unregister();
        // The registry entry is already gone here, so a peer that is slow to end doesn't keep the
        // session listed. The join blocks its thread and so runs through run_blocking, leaving the
        // io_context free.
        const bool joined = co_await run_blocking([&] { return peer_->join(kPeerJoinLimit); });
        if (!joined)
            spdlog::warn("pv-live peer thread did not end within 3 s; left to end on its own");
        if (env_.peers) env_.peers->remove(id());
    }

private:
    const std::string& id() const { return session_.session_id; }

    asio::awaitable<void> main_loop() {
        const auto interval = std::chrono::milliseconds{knobs_.signal_poll_interval_ms};
        last_active_post_ = env_.clock->mono();
        MonoTime next_tick = last_active_post_;  // the first tick comes at once
        while (!closing_) {
            const auto wait = next_tick - env_.clock->mono();
            std::variant<std::monostate, std::optional<LinkEvent>> got;
            if (wait <= std::chrono::nanoseconds::zero()) {
                got = std::monostate{};
            } else {
                // The event is taken only once the wait has won, so a tick
                // that comes at the same moment leaves it queued.
                auto r = co_await (async_sleep(*env_.clock, wait) || peer_->events().ready());
                if (r.index() == 0) {
                    got = std::monostate{};
                } else {
                    got = peer_->events().take_now();
                }
            }
            if (got.index() == 0) {
                // Ticks follow a fixed schedule and don't restart from the end of a poll. With an
                // interval of 1000 ms, a first poll taking 2500 ms leaves the ticks at 1000 and
                // 2000 overdue, so two more polls run before the loop waits again.
                next_tick += interval;
                co_await poll();
            } else {
                co_await on_event(std::get<1>(std::move(got)));
            }
        }
    }

    // One tick: fetches the signals after the highest seq seen, applies them, and then renews the
    // "active" status if it is due.
    asio::awaitable<void> poll() {
        const auto& id = session_.session_id;
        auto reply = co_await run_blocking([&] { return api_.live_signal(id, after_); });
        if (!reply) {
            const auto before = failures_++;
            if (before == 0 || failures_ % kPollWarnEvery == 0) {
                spdlog::warn("pv-live signal poll failed session_id={} failures={}: {}",
                             log_field(id), failures_, log_field(reply.error()));
            }
            // The count covers failures in a row, as a successful poll resets it. Closing the peer
            // and setting the flag ends the main loop, and the drain then collects the peer's last
            // events.
            if (failures_ >= knobs_.signal_poll_max_failures) {
                peer_->close();
                closing_ = true;
            }
        } else {
            failures_ = 0;
            const auto parsed = read_signal_poll(*reply);
            for (const auto& s : parsed.signals) {
                // The maximum keeps the cursor from moving back when a reply is out of order: from
                // 7, seqs 9 and 8 leave it at 9. Signals without a seq are still applied, and
                // unknown kinds still advance the cursor.
                if (s.seq) after_ = std::max(after_, *s.seq);
                if (s.kind == "offer") {
                    if (auto sdp = payload_text(s.payload, "sdp")) peer_->offer(std::move(*sdp));
                } else if (s.kind == "ice") {
                    auto line = payload_text(s.payload, "candidate");
                    // Blank candidates are dropped; others go on untrimmed.
                    if (line && !trim(*line).empty()) peer_->candidate(std::move(*line));
                }
            }
            // Checked after the signals, so those in the same reply reach the peer before it is
            // closed.
            if (parsed.session_status == "failed" || parsed.session_status == "ended") {
                peer_->close();
                closing_ = true;
            }
        }
        if (connected_ && env_.clock->mono() - last_active_post_ >=
                              std::chrono::seconds{knobs_.meter_report_interval_secs}) {
            // Set before the post, so the interval counts from its start and a failed post waits
            // for the next interval. Being checked on ticks, the report can come up to about one
            // poll interval late.
            last_active_post_ = env_.clock->mono();
            co_await post_status("active", std::nullopt, metered_bytes_, std::string("direct"));
        }
    }

    asio::awaitable<void> on_event(std::optional<LinkEvent> event) {
        if (!event) {
            // After ready() with a single taker, no event means that the queue is closed and
            // empty, so the peer is done.
            closing_ = true;
            co_return;
        }
        if (auto* a = std::get_if<LinkAnswer>(&*event)) {
            auto r = co_await run_blocking([&] { return api_.live_answer(id(), a->sdp); });
            if (!r)
                spdlog::warn("pv-live answer post failed session_id={}: {}", log_field(id()),
                             log_field(r.error()));
        } else if (std::holds_alternative<LinkConnected>(*event)) {
            connected_ = true;
            last_active_post_ = env_.clock->mono();
            auto r = co_await post_status("active", std::nullopt, 0, std::string("direct"));
            if (!r)
                spdlog::warn("pv-live active post failed session_id={}: {}", log_field(id()),
                             log_field(r.error()));
        } else if (auto* b = std::get_if<LinkBytesSent>(&*event)) {
            // The event carries a running total, so it replaces the old value; adding would count
            // bytes twice.
            metered_bytes_ = b->total;
        } else if (auto* d = std::get_if<LinkDiag>(&*event)) {
            last_diag_ = d->diag;
        } else if (auto* f = std::get_if<LinkFailed>(&*event)) {
            co_await post_failed(std::move(f->sentence));
            report("failed");
            reported_ = true;
            closing_ = true;
        } else {
            closing_ = true;  // Closed
        }
    }

    // The peer's last events, up to the drain time-out.
    asio::awaitable<void> drain() {
        // One deadline covers the whole drain, with the remaining time worked out anew for each
        // wait, so a stream of events can't extend it. Answers and connects arriving now are
        // passed over.
        const auto deadline =
            env_.clock->mono() + std::chrono::seconds{knobs_.peer_diag_drain_timeout_secs};
        std::optional<std::string> failed;
        while (true) {
            const auto left = deadline - env_.clock->mono();
            if (left <= std::chrono::nanoseconds::zero()) break;
            auto r = co_await (async_sleep(*env_.clock, left) || peer_->events().ready());
            if (r.index() == 0) break;
            auto event = peer_->events().take_now();
            if (!event || std::holds_alternative<LinkClosed>(*event)) break;
            if (auto* d = std::get_if<LinkDiag>(&*event)) {
                last_diag_ = d->diag;
            } else if (auto* b = std::get_if<LinkBytesSent>(&*event)) {
                metered_bytes_ = b->total;
            } else if (auto* f = std::get_if<LinkFailed>(&*event)) {
                failed = std::move(f->sentence);
                break;
            }
        }
        if (failed) {
            co_await post_failed(std::move(*failed));
            report("failed");
        } else {
            // Reached on a closed event, an empty closed queue or the time-out alike. This end is
            // reported locally, and no status is posted.
            report("closed");
        }
    }

    asio::awaitable<Result<json>> post_status(std::string status, std::optional<std::string> error,
                                              std::optional<std::uint64_t> bytes,
                                              std::optional<std::string> ice_path) {
        // The lambda refers to parameters held in this coroutine's frame, so that frame must
        // outlive the blocking call.
        auto r = co_await run_blocking(
            [&] { return api_.live_status(id(), status, error, bytes, ice_path); });
        co_return r;
    }

    asio::awaitable<void> post_failed(std::string sentence) {
        auto r = co_await post_status("failed", std::move(sentence), metered_bytes_, std::nullopt);
        if (!r)
            spdlog::debug("pv-live failed post not accepted session_id={}: {}", log_field(id()),
                          log_field(r.error()));
    }

    void report(std::string_view outcome) {
        // The diagnostics pointer is null when the peer sent none, as when it never started.
        if (env_.report_peer_end) env_.report_peer_end(id(), camera_id_, outcome, last_diag_);
    }

    // A plain function, so the registry lock is never held across a co_await. Removing the session
    // and renewing the feed's time happen under one lock, so no other holder sees one without the
    // other. A camera without a feed entry gets none.
    void unregister() {
        std::lock_guard lock(registry_->mutex);
        registry_->sessions.erase(id());
        if (auto it = registry_->feeds.find(camera_id_); it != registry_->feeds.end())
            it->second.since = env_.clock->mono();
    }

    cloud::MachineApi api_;
    cloud::ClaimedLiveSession session_;
    std::shared_ptr<FrameRing> ring_;
    std::shared_ptr<LiveRegistry> registry_;
    std::uint32_t fps_;
    BridgeEnv env_;
    LiveDebugParams knobs_;
    std::string camera_id_;
    std::shared_ptr<PeerLink> peer_;

    std::uint64_t after_ = 0;
    std::uint64_t failures_ = 0;
    bool connected_ = false;
    MonoTime last_active_post_{};
    std::uint64_t metered_bytes_ = 0;
    std::shared_ptr<const LivePeerDiag> last_diag_;
    bool closing_ = false;
    bool reported_ = false;
};

}  // namespace

asio::awaitable<void> live_session_bridge(cloud::MachineApi api, cloud::ClaimedLiveSession session,
                                          std::shared_ptr<FrameRing> ring,
                                          std::shared_ptr<LiveRegistry> registry, std::uint32_t fps,
                                          BridgeEnv env) {
    // The bridge lives in this coroutine's frame and its member coroutines use it through this, so
    // run() must be awaited here and not spawned separately.
    Bridge bridge(std::move(api), std::move(session), std::move(ring), std::move(registry), fps,
                  std::move(env));
    co_await bridge.run();
}

}  // namespace plenwarth::live
