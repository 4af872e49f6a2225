/*
 * Builds the answering end of a WebRTC session on webrtcbin and runs a callback for each H.264
 * access unit that arrives. The constructor sets the pipeline to PLAYING with its signal handlers
 * already connected; answer() then takes an offer through remote description, created answer and
 * local description, waiting for each promise in turn. Candidates and the end of gathering come in
 * through signals and meet answer() under one mutex and condition variable. Media takes a separate
 * path: a source pad of webrtcbin gets its own depayloading chain, whose sink runs the callback.
 */
#include "support/live/whip_peer.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ffmpeg_stream/sdp_candidates.hpp"
#include "live/ice_host_only.hpp"

namespace plenwarth::test {

// Signal handlers get a raw pointer to this struct, so it must outlive the running pipeline.
// webrtc is borrowed: the pipeline owns it once it is added. on_unit is set before the handlers
// are connected and not changed afterwards, so it needs no lock.
struct WhipPeer::Impl {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::function<void()> on_unit;
    std::mutex mutex;
    std::condition_variable changed;
    bool gathered = false;                                     // guarded by mutex
    std::vector<std::pair<unsigned, std::string>> candidates;  // guarded by mutex

    static void on_candidate(GstElement*, guint mline, gchar* line, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        self->candidates.emplace_back(mline, line);
    }

    static void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data) {
        static_cast<Impl*>(data)->on_unit();
    }

    // Extends the running pipeline when webrtcbin exposes a pad for incoming media. The signal
    // also fires for sink pads, hence the direction check.
    static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Asks the depayloader for whole access units, so one handoff means one access unit. With
        // a buffer per NAL unit, a frame of four slices would count at least four times.
        GstCaps* caps = gst_caps_from_string("video/x-h264,alignment=au");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        // fakesink emits handoff only when asked to. With sync off it does not hold buffers for
        // the clock, and with async off a sink added to a playing pipeline does not make it wait
        // for preroll.
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), self);
        gst_bin_add_many(GST_BIN(self->pipeline), depay, filter, sink, nullptr);
        gst_element_link_many(depay, filter, sink, nullptr);
        // Elements added to a running pipeline do not follow its state by themselves. This comes
        // before the pad link so that the first packet finds the chain ready.
        for (auto* e : {depay, filter, sink}) gst_element_sync_state_with_parent(e);
        GstPad* in = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstWebRTCICEGatheringState state{};
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        {
            std::lock_guard lock(self->mutex);
            self->gathered = true;
        }
        self->changed.notify_all();
    }

    // Blocks until the promise is settled; false when there was no reply or the reply carries an
    // error. A reply can be null on success, and it belongs to the promise, so use it before the
    // promise is released.
    static bool wait_promise(GstPromise* promise, const GstStructure** reply = nullptr) {
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
        const GstStructure* r = gst_promise_get_reply(promise);
        if (r && gst_structure_has_field(r, "error")) return false;
        if (reply) *reply = r;
        return true;
    }
};

WhipPeer::WhipPeer(std::function<void()> on_unit) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
    auto& d = *impl_;
    d.on_unit = std::move(on_unit);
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
    g_signal_connect(d.webrtc, "pad-added", G_CALLBACK(Impl::on_pad_added), &d);
    g_signal_connect(d.webrtc, "notify::ice-gathering-state", G_CALLBACK(Impl::on_gathering), &d);
    g_signal_connect(d.webrtc, "on-ice-candidate", G_CALLBACK(Impl::on_candidate), &d);
    gst_element_set_state(d.pipeline, GST_STATE_PLAYING);
}

// Going to NULL stops the streaming threads before Impl, which the handlers point to, is freed.
// Releasing the pipeline releases webrtcbin too.
WhipPeer::~WhipPeer() {
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    gst_object_unref(impl_->pipeline);
}

// Meant for one call per peer: gathered and candidates are not reset, so a second call would not
// wait for new candidates.
std::string WhipPeer::answer(const std::string& offer_text) {
    auto& d = *impl_;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(offer_text.c_str(), &message) != GST_SDP_OK) return {};
    // The description takes over the parsed message, so freeing it frees both.
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(d.webrtc, "set-remote-description", offer, promise);
    bool ok = Impl::wait_promise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    if (!ok) return {};
    promise = gst_promise_new();
    g_signal_emit_by_name(d.webrtc, "create-answer", nullptr, promise);
    GstWebRTCSessionDescription* answer = nullptr;
    // gst_structure_get hands out a copy, so the answer outlives the promise and must be freed
    // here.
    if (const GstStructure* reply = nullptr; Impl::wait_promise(promise, &reply) && reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) return {};
    promise = gst_promise_new();
    g_signal_emit_by_name(d.webrtc, "set-local-description", answer, promise);
    ok = Impl::wait_promise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    if (!ok) return {};
    std::vector<std::pair<unsigned, std::string>> candidates;
    {
        std::unique_lock lock(d.mutex);
        // Setting the local description starts the gathering. The wait releases the mutex, so
        // on_candidate can go on adding lines meanwhile.
        if (!d.changed.wait_for(lock, std::chrono::seconds{5}, [&] { return d.gathered; }))
            return {};
        candidates = d.candidates;
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(d.webrtc, "local-description", &local, nullptr);
    if (!local) return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    return sdp_text::with_candidates(out, candidates, false);
}

}  // namespace plenwarth::test
