// The live peer's latencies on loopback, with a camera's frame ring, the
// station's WebRTC peer and the GStreamer test viewer (webrtcbin, decoding with
// avdec_h264), beside a plain pipeline of the same payloader and decoder over
// RTP/UDP without WebRTC. The access units come from a 1280x720 stream made
// with the recorder's own tap arguments.
//
//   - BM_RingToDecoded: one unit pushed into the ring every 50 ms, each timed
//     from the push to its decoded frame at the viewer, beside the same units
//     pushed into the plain pipeline's appsrc. Counters: both medians and
//     "x_plain" (peer over plain; aim: at most 1.5).
//   - BM_OfferToFirstFrame: with the peer's certificate already made (one
//     session first), from handing a fresh peer the viewer's offer and
//     candidates to the viewer's first decoded frame, beside the plain
//     pipeline's first decoded frame from its construction. Counters: both
//     medians and "x_plain" (aim: at most 3), and the median of each step
//     on the way: "answer_s" (the offer accepted and the peer's candidates
//     gathered), "ice_dtls_s" (from the answer to the peer's "connected"),
//     "to_viewer_s" (from there to the first video packet in the viewer's
//     jitter buffer), "viewer_jitter_s" (held there) and "viewer_decode_s".
//
// All traffic is on 127.0.0.1, inside network namespaces of the program's
// own (tests/support/netns/run_in_netns.sh, which the program starts itself
// through), so that nothing of a session can reach a real network. Every
// wait has a limit; a run that misses one is reported as an error.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "live/frame_ring.hpp"
#include "live/frame_source.hpp"
#include "live/ts_demux.hpp"
#include "live/webrtc_peer.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/webrtc_viewer.hpp"
#include "support/netns/netns.hpp"
#include "support/relay_namespaces.hpp"
#include "support/tap_stream.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using namespace plenwarth::live;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t kFps = 30;
constexpr int kSamples = 150;
constexpr auto kPushEvery = 50ms;  // longer than the peer's frame interval
constexpr int kFirstFrameRuns = 5;

// The access units of a 10 s tap stream, in stream order (a key frame first).
const std::vector<AuBytes>& units() {
    static const std::vector<AuBytes> made = [] {
        std::vector<AuBytes> out;
        test::TempDir dir;
        const auto file = dir.path() / "tap.ts";
        if (!bench::make_tap_stream(file, 10)) return out;
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        TsDemuxer demuxer;
        demuxer.push(bytes, out);
        demuxer.finish(out);
        if (!out.empty() && !h264_au_is_keyframe(out.front())) out.clear();
        return out;
    }();
    return made;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// appsrc ! h264parse ! rtph264pay (as the peer sets them) ! udpsink on
// 127.0.0.1, and udpsrc ! rtph264depay ! avdec_h264 ! fakesink counting the
// decoded frames: the peer's payloader and the viewer's decoder without ICE,
// DTLS and SRTP.
class PlainRtp {
public:
    PlainRtp() {
        gst_init(nullptr, nullptr);  // once per process; later calls do nothing
        const auto port = std::to_string(free_udp_port());
        const std::string send =
            "appsrc name=src is-live=true format=time do-timestamp=false "
            "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
            "rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=102 ! "
            "udpsink host=127.0.0.1 port=" +
            port + " sync=false async=false";
        const std::string receive =
            "udpsrc address=127.0.0.1 port=" + port +
            " caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
            "payload=102\" ! rtph264depay ! avdec_h264 ! fakesink name=sink sync=false "
            "signal-handoffs=true";
        GError* error = nullptr;
        receiver_ = gst_parse_launch(receive.c_str(), &error);
        if (error) g_clear_error(&error);
        sender_ = gst_parse_launch(send.c_str(), &error);
        if (error) g_clear_error(&error);
        if (!receiver_ || !sender_) return;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(receiver_), "sink");
        g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), this);
        gst_object_unref(sink);
        src_ = gst_bin_get_by_name(GST_BIN(sender_), "src");
        gst_element_set_state(receiver_, GST_STATE_PLAYING);
        gst_element_set_state(sender_, GST_STATE_PLAYING);
    }
    ~PlainRtp() {
        if (src_) gst_object_unref(src_);
        for (auto* p : {sender_, receiver_}) {
            if (!p) continue;
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
    }
    PlainRtp(const PlainRtp&) = delete;
    PlainRtp& operator=(const PlainRtp&) = delete;

    bool ok() const { return src_ != nullptr; }

    bool push(const AuBytes& au) {
        GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
        const GstClockTime pts = frames_++ * GST_SECOND / kFps;
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        return gst_app_src_push_buffer(GST_APP_SRC(src_), buffer) == GST_FLOW_OK;
    }

    std::uint64_t wait_decoded(std::uint64_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return decoded_ >= n; });
        return decoded_;
    }

private:
    static void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data) {
        auto* self = static_cast<PlainRtp*>(data);
        {
            std::lock_guard lock(self->mutex_);
            ++self->decoded_;
        }
        self->changed_.notify_all();
    }

    GstElement* sender_ = nullptr;
    GstElement* receiver_ = nullptr;
    GstElement* src_ = nullptr;
    std::uint64_t frames_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t decoded_ = 0;  // guarded by mutex_
};

PeerSettings loopback_settings() {
    PeerSettings s;
    s.local_ip_probe_address = "127.0.0.1";
    s.offer_wait = 30s;
    s.connect_deadline = 10s;
    s.resolver = [](std::string_view, std::uint16_t) { return std::optional<std::string>(); };
    return s;
}

// The next event of `kind` from the peer within `limit`, others skipped.
template <class Kind>
std::optional<Kind> next_of(PeerEventChannel& events, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (int i = 0; i < 1000; ++i) {
        auto got = events.recv_for(deadline - Clock::now());
        if (std::holds_alternative<ChannelWait>(got)) return std::nullopt;
        auto& event = std::get<PeerEvent>(got);
        if (auto* k = std::get_if<Kind>(&event)) return std::move(*k);
        if (std::holds_alternative<PeerFailed>(event)) return std::nullopt;
    }
    return std::nullopt;
}

// A ring as the feed fills it. Number 0 is never read (the ring answers
// "after a number"), so a copy of the second unit stands there.
std::shared_ptr<FrameRing> ring_with(std::size_t n) {
    auto ring = std::make_shared<FrameRing>();
    ring->push(units()[1]);
    for (std::size_t i = 0; i < n; ++i) ring->push(units()[i % units().size()]);
    return ring;
}

// Where a first frame's time went, in seconds from handing the peer the offer.
struct FirstFrameMarks {
    double answer = 0;        // the peer's answer (offer accepted, candidates gathered)
    double connected = 0;     // the peer's "connected" (ICE checks and DTLS done)
    double rtp_received = 0;  // the first video packet in the viewer's jitter buffer
    double rtp_released = 0;  // ... out of it, to the depayloader
    double decoded = 0;       // the first decoded frame
};

// A peer for `frames` connected to `viewer`, from the offer to the viewer's
// first decoded frame; the marks on the way, or none.
struct Session {
    std::unique_ptr<PeerThread> peer;
    std::optional<FirstFrameMarks> first_frame;
};
Session connect(std::shared_ptr<FrameRing> ring, test::WebrtcViewer& viewer) {
    Session s;
    const auto offer = viewer.offer();
    const auto candidates = viewer.candidates(5s);
    if (offer.empty()) return s;
    const auto start = Clock::now();
    const auto since = [start](Clock::time_point t) {
        return std::chrono::duration<double>(t - start).count();
    };
    auto peer = PeerThread::start(kFps, ring_frame_source(ring), loopback_settings());
    if (!peer) return s;
    s.peer = std::move(*peer);
    s.peer->commands().send(PeerOffer{offer});
    for (const auto& c : candidates) s.peer->commands().send(PeerCandidate{c});
    const auto answer = next_of<PeerAnswer>(s.peer->events(), 10s);
    if (!answer) return s;
    FirstFrameMarks marks;
    marks.answer = since(Clock::now());
    if (!viewer.accept_answer(answer->sdp)) return s;
    // The peer says "connected" before it sends its first frame.
    if (!next_of<PeerConnected>(s.peer->events(), 10s)) return s;
    marks.connected = since(Clock::now());
    if (viewer.wait_decoded(1, 10s) < 1) return s;
    const auto first = viewer.first_times();
    if (!first.rtp_received || !first.rtp_released || !first.decoded) return s;
    marks.rtp_received = since(*first.rtp_received);
    marks.rtp_released = since(*first.rtp_released);
    marks.decoded = since(*first.decoded);
    s.first_frame = marks;
    return s;
}

// Drains the peer's events in the background so a full channel never holds it.
class EventDrain {
public:
    explicit EventDrain(PeerEventChannel& events)
        : thread_([&events, this] {
              // Ends when the channel closes or the drain is stopped; at most 10 min.
              for (int i = 0; i < 6000 && !stop_; ++i)
                  if (auto got = events.recv_for(100ms);
                      std::holds_alternative<ChannelWait>(got) &&
                      std::get<ChannelWait>(got) == ChannelWait::Closed)
                      return;
          }) {}
    ~EventDrain() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool have_units(benchmark::State& state) {
    if (auto why = test::netns::unavailable_reason()) {
        state.SkipWithError(why->c_str());
        return false;
    }
    if (units().size() < 60) {
        state.SkipWithError("ffmpeg made no usable tap stream");
        return false;
    }
    return true;
}

void BM_RingToDecoded(benchmark::State& state) {
    if (!have_units(state)) return;
    double peer_p50 = 0, plain_p50 = 0;
    for (auto _ : state) {
        // The peer: its first frame comes from the ring, then one unit at a time.
        auto ring = ring_with(1);
        test::WebrtcViewer viewer;
        auto session = connect(ring, viewer);
        if (!session.first_frame) {
            state.SkipWithError("the peer did not reach the viewer");
            return;
        }
        EventDrain drain(session.peer->events());
        std::vector<double> peer_ms, plain_ms;
        for (int i = 1; i <= kSamples; ++i) {
            const auto pushed = Clock::now();
            ring->push(units()[static_cast<std::size_t>(i) % units().size()]);
            if (viewer.wait_decoded(static_cast<std::uint64_t>(i) + 1, 2s) <
                static_cast<std::uint64_t>(i) + 1) {
                state.SkipWithError("a frame pushed into the ring was not decoded in 2 s");
                return;
            }
            peer_ms.push_back(Ms(Clock::now() - pushed).count());
            std::this_thread::sleep_until(pushed + kPushEvery);
        }
        session.peer->close_and_join(3s);

        PlainRtp plain;
        if (!plain.ok()) {
            state.SkipWithError("the plain RTP pipeline could not be built");
            return;
        }
        for (int i = 0; i <= kSamples; ++i) {
            const auto pushed = Clock::now();
            const auto n = static_cast<std::uint64_t>(i) + 1;
            if (!plain.push(units()[static_cast<std::size_t>(i) % units().size()]) ||
                plain.wait_decoded(n, 2s) < n) {
                state.SkipWithError("a frame pushed into the plain pipeline was not decoded");
                return;
            }
            if (i > 0) plain_ms.push_back(Ms(Clock::now() - pushed).count());
            std::this_thread::sleep_until(pushed + kPushEvery);
        }
        peer_p50 = median(peer_ms);
        plain_p50 = median(plain_ms);
        state.SetIterationTime(peer_p50 / 1000);
    }
    state.counters["peer_p50_ms"] = peer_p50;
    state.counters["plain_p50_ms"] = plain_p50;
    state.counters["x_plain"] = plain_p50 > 0 ? peer_p50 / plain_p50 : 0;
}
BENCHMARK(BM_RingToDecoded)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OfferToFirstFrame(benchmark::State& state) {
    if (!have_units(state)) return;
    std::vector<double> peer_s, plain_s;
    std::vector<double> answer_s, connect_s, send_s, jitter_s, decode_s;
    for (auto _ : state) {
        // Warm: the first peer of the process makes the certificate, the first
        // plain pipeline loads the plugins.
        {
            test::WebrtcViewer viewer;
            auto warm = connect(ring_with(60), viewer);
            if (!warm.first_frame) {
                state.SkipWithError("the warm-up session did not reach the viewer");
                return;
            }
            warm.peer->close_and_join(3s);
            PlainRtp plain;
            if (!plain.ok() || !plain.push(units()[0]) || plain.wait_decoded(1, 5s) < 1) {
                state.SkipWithError("the plain RTP pipeline decoded nothing");
                return;
            }
        }
        for (int run = 0; run < kFirstFrameRuns; ++run) {
            test::WebrtcViewer viewer;
            auto session = connect(ring_with(60), viewer);
            if (!session.first_frame) {
                state.SkipWithError("a session did not reach the viewer");
                return;
            }
            const auto& m = *session.first_frame;
            peer_s.push_back(m.decoded);
            answer_s.push_back(m.answer);
            connect_s.push_back(m.connected - m.answer);
            send_s.push_back(m.rtp_received - m.connected);
            jitter_s.push_back(m.rtp_released - m.rtp_received);
            decode_s.push_back(m.decoded - m.rtp_released);
            session.peer->close_and_join(3s);

            const auto start = Clock::now();
            PlainRtp plain;
            if (!plain.ok() || !plain.push(units()[0]) || plain.wait_decoded(1, 5s) < 1) {
                state.SkipWithError("the plain RTP pipeline decoded nothing");
                return;
            }
            plain_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.SetIterationTime(median(peer_s));
    }
    const double peer = median(peer_s), plain = median(plain_s);
    state.counters["peer_first_frame_s"] = peer;
    state.counters["plain_first_decode_s"] = plain;
    state.counters["x_plain"] = plain > 0 ? peer / plain : 0;
    // Where the peer's time goes (medians of each step, seconds).
    state.counters["answer_s"] = median(answer_s);
    state.counters["ice_dtls_s"] = median(connect_s);
    state.counters["to_viewer_s"] = median(send_s);
    state.counters["viewer_jitter_s"] = median(jitter_s);
    state.counters["viewer_decode_s"] = median(decode_s);
}
BENCHMARK(BM_OfferToFirstFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth

int main(int argc, char** argv) {
    plenwarth::bench::enter_test_namespaces(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
