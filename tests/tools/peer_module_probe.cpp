// A process with the engine alone, for tests/unit/live/webrtc_module_test.cpp:
// the test helpers link GStreamer for their viewers, so a test program maps it
// from the start, and this program does not. It prints what it has mapped of
// GStreamer and the WebRTC peer's module before any peer, then runs two peers
// one after the other (each offered a description without H.264 video, which
// the stack parses and refuses; with PLENWARTH_PROBE_OFFER=h264 one with it)
// and prints each peer's events, then what is mapped after.
//
//   before none
//   peer failed:<sentence> end
//   peer failed:<sentence> end
//   after libgstreamer-1.0.so.0,...,libplenwarth_webrtc.so
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "live/webrtc_peer.hpp"

// GStreamer's start (type registries, the plugin registry) keeps allocations
// for the life of the process; they are not the program's. A program of its
// own, so CTest's list (tests/lsan-gui.supp) is not all it can rely on.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgstreamer-1.0.so\n";
}

namespace {

using namespace plenwarth::live;

// An offer the stack parses (a version and a media line) but has no H.264
// video in.
constexpr const char* kAudioOffer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

// An offer with H.264 video (PLENWARTH_PROBE_OFFER=h264): the peer builds its
// stack for it.
constexpr const char* kVideoOffer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:the-session-secret-0123456789\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";

// The mapped files named libgst* or the module, by file name, comma-separated.
std::string mapped() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        if (name.starts_with("libgst") || name == "libplenwarth_webrtc.so") names.insert(name);
    }
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out.empty() ? "none" : out;
}

std::string event_text(const PeerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PeerAnswer>) return "answer";
            if constexpr (std::is_same_v<E, PeerConnected>) return "connected";
            if constexpr (std::is_same_v<E, PeerBytesSent>) return "bytes";
            if constexpr (std::is_same_v<E, PeerDiagSnapshot>) return "diag";
            if constexpr (std::is_same_v<E, PeerFailed>) return "failed:" + e.sentence;
            if constexpr (std::is_same_v<E, PeerClosed>) return "closed";
            return "?";
        },
        event);
}

// One peer's events until its channel closes ("end"), or "timeout" after 20 s.
std::string run_peer() {
    PeerSettings settings;
    settings.local_ip_probe_address = "127.0.0.1";
    settings.offer_wait = std::chrono::seconds(10);
    auto peer = PeerThread::start(15, nullptr, settings);
    if (!peer) return "not-started:" + peer.error();
    const char* which = std::getenv("PLENWARTH_PROBE_OFFER");
    const bool video = which && std::string_view(which) == "h264";
    (*peer)->commands().send(PeerOffer{video ? kVideoOffer : kAudioOffer});
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 16 && std::chrono::steady_clock::now() < deadline; ++i) {
        auto got = (*peer)->events().recv_for(deadline - std::chrono::steady_clock::now());
        if (auto* wait = std::get_if<ChannelWait>(&got)) {
            if (*wait == ChannelWait::Closed) return out + "end";
            continue;
        }
        out += event_text(std::get<PeerEvent>(got)) + " ";
    }
    return out + "timeout";
}

}  // namespace

int main() {
    std::cout << "before " << mapped() << std::endl;
    for (int i = 0; i < 2; ++i) {
        const auto events = run_peer();  // the peer logs to the same stream
        std::cout << "peer " << events << std::endl;
    }
    std::cout << "after " << mapped() << std::endl;
    return 0;
}
