#pragma once
// One live viewer's WebRTC peer: an OS thread of its own that answers the
// viewer's SDP offer with host candidates only, takes the viewer's ICE
// candidates, and once the connection stands sends the camera's H.264 access
// units at the camera's frame rate. Its outcome goes back as events, each
// failure with a sentence for the viewer.
//
// The WebRTC stack (GStreamer's webrtcbin) stays inside the peer's module,
// libplenwarth_webrtc.so (live/webrtc_module_abi.hpp), which peer_main loads
// when the first peer starts.
// Threads: peer_main runs on the peer's thread; the channels are its only
// contact with the rest of the station (and the frame source, read-only).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "live/frame_source.hpp"
#include "live/peer_channel.hpp"
#include "live/peer_diag.hpp"

namespace plenwarth::live {

// Commands from the bridge.
struct PeerOffer {
    std::string sdp;
};
struct PeerCandidate {
    std::string line;
};
struct PeerClose {};
using PeerCmd = std::variant<PeerOffer, PeerCandidate, PeerClose>;

// Events to the bridge, in declared order.
struct PeerAnswer {
    std::string sdp;
};
struct PeerConnected {};
struct PeerBytesSent {
    std::uint64_t total = 0;
};
struct PeerDiagSnapshot {
    LivePeerDiag diag;
};
struct PeerFailed {
    std::string sentence;
};
struct PeerClosed {};
using PeerEvent = std::variant<PeerAnswer, PeerConnected, PeerBytesSent, PeerDiagSnapshot,
                               PeerFailed, PeerClosed>;

// Where a peer's events go: `send` waits while the receiver is full and is
// false once the receiver is gone; `close` marks the end (after the last event).
struct PeerEventSink {
    std::function<bool(PeerEvent)> send;
    std::function<void()> close;
};

using PeerCmdChannel = PeerChannel<PeerCmd>;
using PeerEventChannel = PeerChannel<PeerEvent>;
// Room in the event channel; a full channel makes the peer wait.
inline constexpr std::size_t kPeerEventCapacity = 64;

// Viewer-facing sentences of a failed peer.
inline constexpr std::string_view kPeerNoOffer =
    "观看端没有发来连接请求，实况没能开始，请重新打开实况再试一次。";
inline constexpr std::string_view kPeerChannelFailed =
    "这台电脑的实况通道没能打开，请重启设备服务后再试。";
inline constexpr std::string_view kPeerOfferUnparsable =
    "观看端发来的连接请求格式不对，实况没能开始，请刷新页面再试。";
inline constexpr std::string_view kPeerOfferRefused =
    "这台电脑没能接受观看端的连接请求，实况没能开始，请稍后再试。";
inline constexpr std::string_view kPeerConnectTimeout =
    "连接超时：没能和观看端建立连接，请检查网络后重新打开实况。";
inline constexpr std::string_view kPeerDisconnected = "观看连接已断开，实况结束。";
inline constexpr std::string_view kPeerInternalError = "实况连接内部出错，已结束，请重新打开实况。";

struct PeerSettings {
    // Waits and deadlines (the live tuning knobs of the same names).
    std::chrono::seconds offer_wait{90};
    std::chrono::seconds connect_deadline{45};  // counted from the answer
    std::chrono::seconds disconnect_grace{10};
    // While connected, this long without an inbound datagram counts as a
    // disconnect (a viewer that vanished leaves ICE "completed").
    std::chrono::seconds inbound_silence{5};
    // A UDP socket "connected" to this address (port 80; nothing is sent)
    // tells the station's outgoing address, which becomes the first host
    // candidate when it is neither a wildcard nor a loopback address.
    std::string local_ip_probe_address = "223.5.5.5";
    // Resolves the viewer's ".local" candidate names.
    HostResolver resolver = system_host_resolver();
};

// Frame pacing from a frame rate f, clamped to 1..60.
struct PeerPacing {
    std::uint32_t fps = 1;
    std::chrono::microseconds interval{1'000'000};  // 1,000,000 / f
    std::uint32_t ticks_per_frame = 90'000;         // 90,000 / f, at 90 kHz
};
PeerPacing peer_pacing(std::uint32_t fps);

// The peer's whole life on the calling thread: waits for the offer, answers,
// connects, streams, and returns at its end, having closed `events`. Ends
// without an event when `commands` closes before the offer. When the module
// cannot be loaded it fails at once with kPeerChannelFailed.
void peer_main(PeerCmdChannel& commands, std::uint32_t fps,
               std::shared_ptr<const FrameSource> frames, const PeerEventSink& events,
               const PeerSettings& settings);

// A peer running on its own thread, with both channels.
class PeerThread {
public:
    // Starts the thread; the error is the viewer's internal-error sentence
    // when the system refuses a thread. Events go to `sink` when given, else
    // to events().
    static std::expected<std::unique_ptr<PeerThread>, std::string> start(
        std::uint32_t fps, std::shared_ptr<const FrameSource> frames, PeerSettings settings,
        std::optional<PeerEventSink> sink = std::nullopt);
    // Closes and joins (see close_and_join).
    ~PeerThread();
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    PeerCmdChannel& commands() { return *commands_; }
    PeerEventChannel& events() { return *events_; }
    std::shared_ptr<PeerEventChannel> shared_events() { return events_; }

    // Sends Close, closes the command channel and waits at most `limit` for
    // the thread to end; events still queued in events() are discarded
    // meanwhile (read the last events first when they matter). True when it ended and was joined;
    // otherwise it is left to end on its own (it owns what it uses).
    bool close_and_join(std::chrono::milliseconds limit = std::chrono::seconds(3));

private:
    PeerThread() = default;
    struct Done;
    std::shared_ptr<PeerCmdChannel> commands_;
    std::shared_ptr<PeerEventChannel> events_;
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

}  // namespace plenwarth::live
