#pragma once
// The receiving side of one WHIP session of WhipRelay: a GStreamer webrtcbin
// that answers an offer (host candidates on 127.0.0.1 only, gathered before
// the answer is returned) and counts the H.264 access units that arrive.
// GStreamer stays inside whip_peer.cpp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenwarth::test {

class WhipPeer {
public:
    // `on_unit` runs on a streaming thread for every access unit received.
    explicit WhipPeer(std::function<void()> on_unit);
    ~WhipPeer();
    WhipPeer(const WhipPeer&) = delete;
    WhipPeer& operator=(const WhipPeer&) = delete;

    // The answer to `offer`, with its candidates; empty when webrtcbin
    // refuses the offer or gathering does not end within a few seconds.
    std::string answer(const std::string& offer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
