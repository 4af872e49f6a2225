#pragma once
// The far side of a live session in tests: a GStreamer webrtcbin that offers
// to receive H.264 (or, for refusals, only audio), gathers host candidates on
// 127.0.0.1 only (no STUN), depayloads and decodes what arrives with
// avdec_h264 and counts it. GStreamer stays inside webrtc_viewer.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth::test {

class WebrtcViewer {
public:
    enum class Wants { H264Video, AudioOnly };
    explicit WebrtcViewer(Wants wants = Wants::H264Video);
    ~WebrtcViewer();
    WebrtcViewer(const WebrtcViewer&) = delete;
    WebrtcViewer& operator=(const WebrtcViewer&) = delete;

    // Creates the offer and sets it locally; its text (candidates come apart,
    // through candidates()). Empty on failure.
    std::string offer();
    // The host candidate lines gathered so far, waiting at most `limit` for
    // the gathering to complete.
    std::vector<std::string> candidates(std::chrono::milliseconds limit);
    // Sets the station's answer; false when webrtcbin refuses it.
    bool accept_answer(const std::string& sdp);

    // Waits at most `limit` until `n` frames were decoded; the count reached.
    std::uint64_t wait_decoded(std::uint64_t n, std::chrono::milliseconds limit);
    std::uint64_t decoded() const;
    // RTP time stamps of the video packets, one per frame, in arrival order.
    std::vector<std::uint32_t> frame_timestamps() const;
    // When the first video packet reached the jitter buffer, left it for the
    // depayloader, and when the first frame was decoded (none until then).
    struct FirstTimes {
        std::optional<std::chrono::steady_clock::time_point> rtp_received, rtp_released, decoded;
    };
    FirstTimes first_times() const;

    // While muted, nothing this viewer sends through its ICE transport leaves
    // (RTCP and DTLS; ICE's own checks go on), as if the viewer paused.
    void mute_outbound(bool muted);
    // Stops the viewer for good: its sockets close.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plenwarth::test
