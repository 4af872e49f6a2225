/*
 * Pulls H.264 video from an RTSP source and sends it by WebRTC to a relay, negotiated with a
 * single WHIP POST. run_push builds the pipeline and runs a GLib main loop, while negotiate works
 * on its own thread because it blocks on promises, timeouts and the relay. GStreamer callbacks
 * record their progress in the shared Push under its mutex and wake that thread through the
 * condition variable. The run ends by a failure, the end of the stream or a signal, each of which
 * quits the loop; run_push then stops the negotiator and returns the exit code.
 */
#include "push.hpp"

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http.hpp"
#include "sdp_candidates.hpp"

namespace push_tool {
namespace {

// Lives on the stack of run_push, and callbacks hold a plain pointer to it, so the pipeline must
// be stopped and the negotiator joined before it goes.
struct Push {
    std::string input;
    std::string output;
    GstElement* pipeline = nullptr;
    // Borrowed: once added to the pipeline the element belongs to it, so it is not released
    // separately.
    GstElement* webrtc = nullptr;
    GMainLoop* loop = nullptr;

    std::mutex mu;
    std::condition_variable changed;
    bool negotiation_needed = false;                           // guarded by mu
    bool gathered = false;                                     // guarded by mu
    std::vector<std::pair<unsigned, std::string>> candidates;  // guarded by mu
    // Also set at the end of a run without an error, to release the negotiator from its waits.
    bool failed = false;                                       // guarded by mu
    bool connected = false;                                    // guarded by mu
    // 0 after the end of the stream, 1 after a failure, 255 after SIGINT or SIGTERM.
    int exit_code = 0;                                         // guarded by mu
    // When the input last gave a buffer (steady clock, nanoseconds; 0 until
    // the first one). Written by the streaming thread, read by the watchdog.
    std::atomic<std::int64_t> last_input_ns{0};

    // Reports the first failure and ends the run.
    void fail(const std::string& what, const std::string& why) {
        {
            // The mutex is not recursive, so a caller must not hold mu when it calls fail(). Later
            // failures are dropped, since they tend to follow from the first one.
            std::lock_guard lock(mu);
            if (failed) return;
            failed = true;
            exit_code = 1;
        }
        std::fprintf(stderr, "[whip @ %s] %s failed: %s\n", without_query(output).c_str(),
                     what.c_str(), why.c_str());
        std::fflush(stderr);
        g_main_loop_quit(loop);
        // Wakes the negotiator, whose wait conditions all include failed.
        changed.notify_all();
    }
};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// rtspsrc adds its pads only once it knows the streams, so this link cannot be made during setup.
// The first pad that fits is taken. A refused link leaves the sink free for the next pad, and pads
// that come after a successful link are ignored.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* depay = static_cast<GstElement*>(data);
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

void on_negotiation_needed(GstElement*, gpointer data) {
    auto* p = static_cast<Push*>(data);
    {
        std::lock_guard lock(p->mu);
        // Set under the lock before the notify, so the negotiator cannot miss it between testing
        // its condition and going to sleep.
        p->negotiation_needed = true;
    }
    p->changed.notify_all();
}

void on_candidate(GstElement*, guint mline, gchar* line, gpointer data) {
    auto* p = static_cast<Push*>(data);
    {
        std::lock_guard lock(p->mu);
        // The line belongs to the signal's emitter, so the vector keeps a copy of its own.
        p->candidates.emplace_back(mline, line);
    }
    p->changed.notify_all();
}

void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* p = static_cast<Push*>(data);
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // The signal comes with every change of state, and only the last state means that the list of
    // candidates is final.
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
        std::lock_guard lock(p->mu);
        p->gathered = true;
    }
    p->changed.notify_all();
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* p = static_cast<Push*>(data);
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        // The input's silence counts from here at the earliest.
        p->last_input_ns.store(steady_ns(), std::memory_order_relaxed);
        {
            // The time stamp above is stored before this lock is taken. The watchdog reads
            // connected under the same lock, so once it sees true it also sees a stamp at least
            // that recent.
            std::lock_guard lock(p->mu);
            p->connected = true;
        }
        p->changed.notify_all();
    } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
        p->fail("DTLS handshake", "ICE/DTLS connection error");
    }
}

gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
    auto* p = static_cast<Push*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        const std::string why = err ? err->message : "error";
        if (err) g_error_free(err);
        // Matches the name "input" that run_push gives to rtspsrc. An error from an element with
        // another name is reported as "streaming".
        const bool from_input = GST_MESSAGE_SRC(msg) && GST_IS_ELEMENT(GST_MESSAGE_SRC(msg)) &&
                                g_str_has_prefix(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), "input");
        p->fail(from_input ? "reading input " + p->input : "streaming", why);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        // The end of the stream is no failure: exit_code stays 0 and nothing is printed.
        g_main_loop_quit(p->loop);
    }
    // TRUE keeps the bus watch installed.
    return TRUE;
}

// The input's end, as ffmpeg reads it: an RTSP source whose server went away
// can leave rtspsrc waiting on the dead connection without an error, so a
// push that has had video and then gets none for kInputSilence ends with
// "End of file" (the station's supervisor then starts it again).
constexpr auto kInputSilence = std::chrono::seconds{5};

GstPadProbeReturn on_input_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    // Runs on the streaming thread for each buffer, so it does one atomic store and takes no lock.
    static_cast<Push*>(data)->last_input_ns.store(steady_ns(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Only while streaming: before the relay's answer, webrtcbin holds the input
// back, so a slow POST is no silence of the input.
gboolean on_input_watch(gpointer data) {
    auto* p = static_cast<Push*>(data);
    {
        // Held for the test only, because fail() below takes the same mutex. Testing failed keeps
        // a later tick from reporting again.
        std::lock_guard lock(p->mu);
        if (!p->connected || p->failed) return G_SOURCE_CONTINUE;
    }
    const auto last = p->last_input_ns.load(std::memory_order_relaxed);
    // The timer ticks every 500 ms, so silence is noticed between 5 and roughly 5.5 s after the
    // last buffer.
    if (last != 0 && steady_ns() - last > std::chrono::nanoseconds{kInputSilence}.count())
        p->fail("reading input " + p->input, "End of file");
    return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer data) {
    auto* p = static_cast<Push*>(data);
    {
        // A mutex may be taken here because GLib calls this from the main loop, not inside the
        // signal handler itself.
        std::lock_guard lock(p->mu);
        p->exit_code = 255;
    }
    g_main_loop_quit(p->loop);
    return G_SOURCE_CONTINUE;
}

// Blocks until webrtcbin answers, so it must not run on the main loop's thread. A promise can be
// replied to and still carry an "error" field, which counts as failure; a reply without a
// structure counts as success.
bool wait_promise(GstPromise* promise, const GstStructure** reply = nullptr) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return false;
    const GstStructure* r = gst_promise_get_reply(promise);
    if (r && gst_structure_has_field(r, "error")) return false;
    // The structure belongs to the promise, so the caller must read it before releasing the
    // promise.
    if (reply) *reply = r;
    return true;
}

// Offer, gathering, the one POST, the answer: on a thread of its own, since
// it waits for webrtcbin's promises and the relay.
void negotiate(Push& p) {
    {
        std::unique_lock lock(p.mu);
        // False means that 10 s passed with neither flag set. The lock is then released before
        // fail(), which needs it.
        if (!p.changed.wait_for(lock, std::chrono::seconds{10},
                                [&] { return p.negotiation_needed || p.failed; })) {
            lock.unlock();
            p.fail("WebRTC negotiation", "timeout waiting for the input's video");
            return;
        }
        // The run is already over and its reason reported, so the thread leaves without a message.
        if (p.failed) return;
    }
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(p.webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    // gst_structure_get hands out a copy of the offer. It outlives the promise and is freed below,
    // once its text has been taken.
    if (const GstStructure* reply = nullptr; wait_promise(promise, &reply) && reply)
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) {
        p.fail("WebRTC offer", "webrtcbin made no offer");
        return;
    }
    promise = gst_promise_new();
    // Setting the local description is what starts the gathering of candidates, so the wait for
    // gathered can only come after it.
    g_signal_emit_by_name(p.webrtc, "set-local-description", offer, promise);
    const bool set = wait_promise(promise);
    gst_promise_unref(promise);
    // This text dates from before gathering; the candidates that the callbacks collect are added
    // to it just before the POST.
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(offer);
    if (!set) {
        p.fail("WebRTC offer", "webrtcbin refused its own offer");
        return;
    }
    std::vector<std::pair<unsigned, std::string>> candidates;
    {
        std::unique_lock lock(p.mu);
        if (!p.changed.wait_for(lock, std::chrono::seconds{5},
                                [&] { return p.gathered || p.failed; })) {
            lock.unlock();
            p.fail("ICE gathering", "timeout");
            return;
        }
        if (p.failed) return;
        // Copied so that mu is free during the POST. Waiting for the complete list lets one
        // request carry the candidates, with nothing to send afterwards.
        candidates = p.candidates;
    }
    const auto reply =
        http_request("POST", p.output, "application/sdp",
                     sdp_text::with_candidates(sdp, candidates, true), std::chrono::seconds{10});
    if (!reply.ok) {
        p.fail("WHIP POST", reply.error);
        return;
    }
    // Only 201 Created is taken as success; even a 200 with a body ends the run.
    if (reply.status != 201) {
        p.fail("WHIP POST", "Server returned " + std::to_string(reply.status) + " " + reply.reason);
        return;
    }
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(reply.body.c_str(), &message) != GST_SDP_OK) {
        p.fail("WHIP answer", "Invalid data found when processing input");
        return;
    }
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    promise = gst_promise_new();
    g_signal_emit_by_name(p.webrtc, "set-remote-description", answer, promise);
    const bool applied = wait_promise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    if (!applied) {
        p.fail("WHIP answer", "webrtcbin refused the answer");
        return;
    }
    std::unique_lock lock(p.mu);
    // An applied answer does not yet mean that media flows. The thread waits up to 15 s for the
    // connection and then ends, while the main loop carries the push on.
    if (!p.changed.wait_for(lock, std::chrono::seconds{15},
                            [&] { return p.connected || p.failed; })) {
        lock.unlock();
        p.fail("DTLS handshake", "timeout after 15 s");
    }
}

}  // namespace

int run_push(const std::string& input, const std::string& output) {
    gst_init(nullptr, nullptr);
    Push p;
    p.input = input;
    p.output = output;
    p.loop = g_main_loop_new(nullptr, FALSE);
    p.pipeline = gst_pipeline_new(nullptr);
    // The name is not free to change: on_bus recognises input errors by it.
    GstElement* src = gst_element_factory_make("rtspsrc", "input");
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!src || !depay || !parse || !pay || !filter || !p.webrtc) {
        std::fprintf(stderr, "[whip @ %s] setting up failed: a GStreamer element is missing\n",
                     without_query(output).c_str());
        return 1;
    }
    g_object_set(src, "location", input.c_str(), "latency", 0, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "protocols", "tcp");
    // -1 repeats the SPS and PPS with every IDR frame, so a receiver that joins late can start
    // decoding at the next one.
    g_object_set(parse, "config-interval", -1, nullptr);
    g_object_set(pay, "config-interval", -1, "pt", 96, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    // The payload number must equal the pt set on the payloader above, or the two elements cannot
    // agree on a format.
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_util_set_object_arg(G_OBJECT(p.webrtc), "bundle-policy", "max-bundle");
    GstWebRTCICE* ice = nullptr;
    g_object_get(p.webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    // Leaves only UDP candidates in the offer.
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // No UPnP either: no gateway search by multicast, no router-mapped
    // candidate, no wait for UPnP before gathering is done.
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
    // Host candidates on the loopback address too: a station whose only
    // link is lo still gathers one (and finishes gathering).
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
    // The pipeline takes ownership of the elements here. rtspsrc is left out of the link call
    // below because its pads do not exist yet; on_pad_added connects it.
    gst_bin_add_many(GST_BIN(p.pipeline), src, depay, parse, pay, filter, p.webrtc, nullptr);
    gst_element_link_many(depay, parse, pay, filter, nullptr);
    // Requesting the pad creates the transceiver, whose direction is then set before an offer can
    // be made.
    GstPad* sink = gst_element_request_pad_simple(p.webrtc, "sink_%u");
    GstPad* filter_src = gst_element_get_static_pad(filter, "src");
    gst_pad_link(filter_src, sink);
    gst_object_unref(filter_src);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        // The push receives nothing, so the offer must not announce that it would take media.
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     nullptr);
        gst_object_unref(transceiver);
    }
    gst_object_unref(sink);
    g_signal_connect(src, "pad-added", G_CALLBACK(on_pad_added), depay);
    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    // Placed at the first pad behind the source, so the watchdog measures the arrival of input and
    // not what later elements make of it.
    gst_pad_add_probe(depay_sink, GST_PAD_PROBE_TYPE_BUFFER, on_input_buffer, &p, nullptr);
    gst_object_unref(depay_sink);
    g_timeout_add(500, on_input_watch, &p);
    // The handlers are connected before the pipeline starts, since a signal emitted earlier would
    // be lost and the negotiator would run into its timeout.
    g_signal_connect(p.webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), &p);
    g_signal_connect(p.webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), &p);
    g_signal_connect(p.webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), &p);
    g_signal_connect(p.webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), &p);
    GstBus* bus = gst_element_get_bus(p.pipeline);
    // The watch, the timer and the signal sources sit on the default main context, so they fire
    // only while p.loop runs.
    gst_bus_add_watch(bus, on_bus, &p);
    gst_object_unref(bus);
    g_unix_signal_add(SIGINT, on_quit_signal, &p);
    g_unix_signal_add(SIGTERM, on_quit_signal, &p);
    if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        p.fail("reading input " + input, "the pipeline cannot start");
        return 1;
    }
    // Started after the pipeline, so the 10 s wait for video does not include the setup.
    std::thread negotiator([&p] { negotiate(p); });
    g_main_loop_run(p.loop);
    {
        std::lock_guard lock(p.mu);
        // From here on fail() does nothing, so a late timeout or POST error in the negotiator
        // cannot turn an exit code of 0 or 255 into 1.
        if (!p.failed) p.failed = true;  // ends the negotiator's waits
    }
    p.changed.notify_all();
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    // The negotiator uses p and the webrtcbin element, so it must end before the pipeline is
    // released. A POST under way is not cut short, and the join waits for it.
    negotiator.join();
    gst_object_unref(p.pipeline);
    std::lock_guard lock(p.mu);
    return p.exit_code;
}

}  // namespace push_tool
