/*
 * Receives media from a WebRTC peer through a GStreamer pipeline and records what arrives and
 * when, so that a test can wait for it. The caller takes the offer, then the candidates, then
 * hands in the answer; when media comes, webrtcbin adds a pad and a depayloader, decoder and sink
 * are attached to it. GStreamer calls back on threads of its own, and those callbacks write
 * counters, times and candidates under one mutex and wake the waiting calls. The pipeline is
 * stopped before this shared state is freed.
 */
#include "support/live/webrtc_viewer.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "live/ice_host_only.hpp"

namespace plenwarth::test {

// The callbacks hold a raw pointer to this struct, so it has to outlive the running pipeline.
struct WebrtcViewer::Impl {
    using Clock = std::chrono::steady_clock;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> candidates;    // guarded by mutex
    bool gathered = false;                  // guarded by mutex
    std::uint64_t decoded = 0;              // guarded by mutex
    // One entry for each run of packets with the same RTP timestamp.
    std::vector<std::uint32_t> timestamps;  // guarded by mutex
    FirstTimes first;                       // guarded by mutex
    // Atomic because the outbound probe reads it for each packet without taking the mutex.
    std::atomic<bool> muted{false};
    bool stopped = false;

    // Sits behind the jitter buffer, at the depayloader's input. The packets of one frame share a
    // timestamp, so packets stamped 3000, 3000, 9000 are stored as 3000, 9000. At 15 fps on the 90
    // kHz clock, frames are 6000 apart.
    static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (buffer && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
            const auto ts = gst_rtp_buffer_get_timestamp(&rtp);
            gst_rtp_buffer_unmap(&rtp);
            std::lock_guard lock(self->mutex);
            if (self->timestamps.empty() || self->timestamps.back() != ts)
                self->timestamps.push_back(ts);
            if (!self->first.rtp_released) self->first.rtp_released = Clock::now();
        }
        return GST_PAD_PROBE_OK;
    }

    // Sits in front of the jitter buffer: the gap from here to rtp_released shows about how long
    // the first packet was held. The probe does not look at the data, so single buffers and lists
    // are handled alike.
    static GstPadProbeReturn on_jitter_in(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        if (!self->first.rtp_received) self->first.rtp_received = Clock::now();
        return GST_PAD_PROBE_OK;
    }

    // The sink hands off one buffer for each frame the decoder puts out, so this counts decoded
    // frames, not packets.
    static void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard lock(self->mutex);
            ++self->decoded;
            if (!self->first.decoded) self->first.decoded = Clock::now();
        }
        self->changed.notify_all();
    }

    static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // webrtcbin announces its sink pads through this signal as well; incoming media comes out
        // of source pads.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* decode = gst_element_factory_make("avdec_h264", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // fakesink emits "handoff" only when told to. With sync off, a frame counts as soon as it
        // is decoded, not at its presentation time.
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), self);
        gst_bin_add_many(GST_BIN(self->pipeline), depay, decode, sink, nullptr);
        gst_element_link_many(depay, decode, sink, nullptr);
        // The pipeline is already playing, while new elements start in the NULL state and would
        // refuse data. They are brought up before the pad is linked, so the first packet finds
        // them ready.
        for (auto* e : {depay, decode, sink}) gst_element_sync_state_with_parent(e);
        GstPad* in = gst_element_get_static_pad(depay, "sink");
        // Added before the link, so the first packet is seen too.
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, on_rtp, self, nullptr);
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    // The media line index is left out: the constructor adds one transceiver, so the offer has one
    // media section.
    static void on_candidate(GstElement*, guint, gchar* line, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard lock(self->mutex);
            self->candidates.emplace_back(line);
        }
        self->changed.notify_all();
    }

    static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The notification carries no value, so the state is read back from the element. It comes
        // for each change, and only COMPLETE wakes the waiters.
        GstWebRTCICEGatheringState state{};
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        {
            std::lock_guard lock(self->mutex);
            self->gathered = true;
        }
        self->changed.notify_all();
    }

    // Dropping here discards what the pipeline would send, such as RTCP reports, while receiving
    // goes on. Connectivity checks are sent by the ICE agent itself and do not pass this pad.
    static GstPadProbeReturn on_outbound(GstPad*, GstPadProbeInfo*, gpointer data) {
        return static_cast<Impl*>(data)->muted ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    // webrtcbin makes its network and RTP elements internally, so they are caught by factory name
    // as they are added at whatever depth.
    static void on_deep_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory) return;
        const std::string_view name = GST_OBJECT_NAME(factory);
        if (name == "nicesink") {
            GstPad* pad = gst_element_get_static_pad(element, "sink");
            // Packets may come singly or as a list; a probe on buffers alone would miss the lists.
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              on_outbound, data, nullptr);
            gst_object_unref(pad);
        } else if (name == "rtpjitterbuffer") {
            GstPad* pad = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              on_jitter_in, data, nullptr);
            gst_object_unref(pad);
        } else if (name == "rtpsession") {
            // Receiver reports about five times a second, as a browser sends
            // its RTCP often, so a short silence means a pause.
            g_object_set(element, "rtcp-min-interval", static_cast<guint64>(200 * GST_MSECOND),
                         nullptr);
        }
    }

    // Whether the promise was answered without an error; `reply` gets the
    // answer's structure (none for a plain success).
    static bool wait_promise(GstPromise* promise, const GstStructure** reply = nullptr) {
        // Blocks until the promise is settled. The reply belongs to the promise, so the caller
        // must read it before the unref; it is left untouched when this returns false.
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
        const GstStructure* r = gst_promise_get_reply(promise);
        if (r && gst_structure_has_field(r, "error")) return false;
        if (reply) *reply = r;
        return true;
    }
};

WebrtcViewer::WebrtcViewer(Wants wants) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    // Several viewers may live in one test process; GStreamer is set up by the first.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    auto& d = *impl_;
    d.pipeline = gst_pipeline_new(nullptr);
    d.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!d.webrtc) throw std::runtime_error("webrtcbin is missing");
    gst_util_set_object_arg(G_OBJECT(d.webrtc), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(d.pipeline), d.webrtc);
    GstWebRTCICE* ice = nullptr;
    g_object_get(d.webrtc, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    live::ice_gather_host_only(ice);
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(ice);
    // The handlers are connected before the pipeline starts, so candidates, pads and inner
    // elements that come later are not missed.
    g_signal_connect(d.webrtc, "pad-added", G_CALLBACK(Impl::on_pad_added), &d);
    g_signal_connect(d.webrtc, "on-ice-candidate", G_CALLBACK(Impl::on_candidate), &d);
    g_signal_connect(d.webrtc, "notify::ice-gathering-state", G_CALLBACK(Impl::on_gathering), &d);
    g_signal_connect(d.pipeline, "deep-element-added", G_CALLBACK(Impl::on_deep_element), &d);
    // In the H.264 caps, (string) matters: a bare 1 would be parsed as an integer, while SDP
    // format parameters are strings in caps.
    GstCaps* caps = wants == Wants::H264Video
                        ? gst_caps_from_string(
                              "application/x-rtp,media=video,encoding-name=H264,"
                              "clock-rate=90000,payload=102,packetization-mode=(string)1")
                        : gst_caps_from_string(
                              "application/x-rtp,media=audio,encoding-name=OPUS,"
                              "clock-rate=48000,payload=111");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(d.webrtc, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    // The signal does not take over the caps, and it returns a reference to the transceiver; both
    // are released here.
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
    // webrtcbin's worker thread starts when it leaves the NULL state, and offer() depends on it.
    gst_element_set_state(d.pipeline, GST_STATE_PLAYING);
}

// stop() ends the streaming threads first, so no callback runs on impl_ when it is freed after
// this body.
WebrtcViewer::~WebrtcViewer() {
    stop();
    gst_object_unref(impl_->pipeline);
}

// Creates the offer, then sets it as the local description, waiting for each step in turn. The
// second step starts the gathering, so candidates() is to be called after this. An empty string
// means that either step failed.
std::string WebrtcViewer::offer() {
    auto& d = *impl_;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(d.webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = nullptr; Impl::wait_promise(promise, &reply) && reply)
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    // gst_structure_get gave out a copy, so the offer outlives the reply and is freed separately
    // below.
    gst_promise_unref(promise);
    if (!offer) return {};
    promise = gst_promise_new();
    g_signal_emit_by_name(d.webrtc, "set-local-description", offer, promise);
    const bool set = Impl::wait_promise(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = set && text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
}

// On a timeout this returns the candidates found so far, so a non-empty result does not prove that
// gathering finished.
std::vector<std::string> WebrtcViewer::candidates(std::chrono::milliseconds limit) {
    auto& d = *impl_;
    std::unique_lock lock(d.mutex);
    d.changed.wait_for(lock, limit, [&] { return d.gathered; });
    return d.candidates;
}

// Needs a successful offer() first, since an answer is valid only against a local offer.
bool WebrtcViewer::accept_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
    // The description takes over the parsed message, so freeing the answer below frees both.
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", answer, promise);
    const bool ok = Impl::wait_promise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    return ok;
}

// The result is the count at return: below n after a timeout, and possibly above it. Waiting for
// 10 can give 11 if another frame lands before this thread has the lock.
std::uint64_t WebrtcViewer::wait_decoded(std::uint64_t n, std::chrono::milliseconds limit) {
    auto& d = *impl_;
    std::unique_lock lock(d.mutex);
    d.changed.wait_for(lock, limit, [&] { return d.decoded >= n; });
    return d.decoded;
}

std::uint64_t WebrtcViewer::decoded() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->decoded;
}

std::vector<std::uint32_t> WebrtcViewer::frame_timestamps() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->timestamps;
}

WebrtcViewer::FirstTimes WebrtcViewer::first_times() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->first;
}

// Takes effect with the next packet that reaches the outbound probe.
void WebrtcViewer::mute_outbound(bool muted) { impl_->muted = muted; }

void WebrtcViewer::stop() {
    // The destructor calls stop() again, so a second call has to do nothing.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Waits for the streaming threads to finish. It must not be called with the mutex held,
    // because a callback waiting for that mutex would keep its thread from ending.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

}  // namespace plenwarth::test
