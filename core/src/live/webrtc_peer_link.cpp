/*
 * Adapts a peer that runs on its own thread to the PeerLink interface the signalling bridge uses.
 * The starter builds a link, starts its thread and hands the link out only if that worked, so the
 * other methods use peer_ without checking it. Commands go down through the peer thread's command
 * channel; events come back through a sink that translates them with to_link_event and pushes them
 * into the link's queue.
 */
#include "live/webrtc_peer_link.hpp"

#include <mutex>
#include <optional>

namespace plenwarth::live {
namespace {

class WebrtcPeerLink final : public PeerLink {
public:
    // Must succeed before any other method but events() is called: peer_ stays null until the
    // thread has started, and also when starting fails.
    std::expected<void, std::string> start(std::uint32_t fps, std::shared_ptr<FrameRing> ring,
                                           PeerSettings settings) {
        // The events go straight into the bridge's queue, which outlives the
        // peer's thread (shared with it).
        PeerEventSink sink{
            [events = events_](PeerEvent e) { return events->push(to_link_event(std::move(e))); },
            [events = events_] { events->close(); }};
        // The sink holds the queue and not this link, so an event raised before peer_ is assigned
        // below still has somewhere to go.
        auto peer = PeerThread::start(fps, ring_frame_source(std::move(ring)), std::move(settings),
                                      std::move(sink));
        if (!peer) return std::unexpected(peer.error());
        peer_ = std::move(*peer);
        return {};
    }
    void offer(std::string sdp) override { peer_->commands().send(PeerOffer{std::move(sdp)}); }
    void candidate(std::string line) override {
        peer_->commands().send(PeerCandidate{std::move(line)});
    }
    // Only asks the peer to close; waiting for its thread is join's part.
    void close() override { peer_->commands().send(PeerClose{}); }
    LinkEventQueue& events() override { return *events_; }
    bool join(std::chrono::milliseconds limit) override {
        // The bridge and a stopping manager may both join; a thread left to
        // end on its own stays "not ended" for the later caller.
        std::lock_guard lock(join_mutex_);
        // The first call's outcome is kept. If a join limited to 100 ms gives false, a later one
        // with 5 s gets false at once.
        if (!joined_) joined_ = peer_->close_and_join(limit);
        return *joined_;
    }

private:
    std::shared_ptr<LinkEventQueue> events_ = std::make_shared<LinkEventQueue>();
    std::unique_ptr<PeerThread> peer_;
    std::mutex join_mutex_;
    std::optional<bool> joined_;  // guarded by join_mutex_
};

}  // namespace

LinkEvent to_link_event(PeerEvent event) {
    return std::visit(
        [](auto&& e) -> LinkEvent {
            using E = std::decay_t<decltype(e)>;
            // The last branch takes every alternative not named above it, so a new event type
            // needs its own branch or it reaches the bridge as LinkClosed.
            if constexpr (std::is_same_v<E, PeerAnswer>)
                return LinkAnswer{std::move(e.sdp)};
            else if constexpr (std::is_same_v<E, PeerConnected>)
                return LinkConnected{};
            else if constexpr (std::is_same_v<E, PeerBytesSent>)
                return LinkBytesSent{e.total};
            else if constexpr (std::is_same_v<E, PeerDiagSnapshot>)
                return LinkDiag{std::make_shared<const LivePeerDiag>(e.diag)};
            else if constexpr (std::is_same_v<E, PeerFailed>)
                return LinkFailed{std::move(e.sentence)};
            else
                return LinkClosed{};
        },
        std::move(event));
}

PeerStarter webrtc_peer_starter(std::function<PeerSettings()> settings) {
    return [settings = std::move(settings)](std::uint32_t fps, std::shared_ptr<FrameRing> ring)
               -> std::expected<std::unique_ptr<PeerLink>, std::string> {
        auto link = std::make_unique<WebrtcPeerLink>();
        // The settings function runs anew for each session; an empty function gives default
        // settings.
        if (auto started =
                link->start(fps, std::move(ring), settings ? settings() : PeerSettings{});
            !started)
            return std::unexpected(started.error());
        return link;
    };
}

}  // namespace plenwarth::live
