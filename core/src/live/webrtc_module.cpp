// The WebRTC peer's module (live/webrtc_module_abi.hpp): the peer's life on
// GStreamer's webrtcbin. This is the one source that includes GStreamer's
// headers, and the module the one file that links its libraries; the engine
// loads it when the first peer starts.
#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "live/ice_host_only.hpp"
#include "live/ts_demux.hpp"
#include "live/webrtc_module_abi.hpp"
#include "live/webrtc_peer.hpp"

namespace plenwarth::live {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Candidates that arrive before the offer and beyond this number are dropped without a report.
constexpr std::size_t kEarlyCandidates = 32;
// Length of one receive attempt while waiting for the offer. The offer deadline is looked at only
// after an attempt ends empty, so it can be noticed up to this much late.
constexpr auto kOfferPoll = 200ms;
// When gathering takes longer, the answer goes out with the candidates found so far.
constexpr auto kGatherWait = 3s;
constexpr auto kMeterPeriod = 5s;
constexpr auto kEmptyRingRetry = 5ms;
// Commands and finished lookups do not wake the loop's condition variable, so this also bounds how
// long they wait to be noticed.
constexpr auto kLoopWaitMax = 10ms;
constexpr auto kLoopWaitMin = 1ms;
// Set-description and answer replies of the stack.
constexpr auto kPromiseWait = 5s;

// call_once lets peers start on several threads: one runs gst_init and the others wait until it
// has finished.
void ensure_gst_init() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// ---- the offer -----------------------------------------------------------

bool has_line_starting(std::string_view sdp, std::string_view prefix) {
    std::size_t pos = 0;
    // `<=` is intended: text that ends in a newline has a last, empty line at pos == size, where
    // substr is still valid. A prefix in the middle of a line does not count.
    while (pos <= sdp.size()) {
        const auto end = sdp.find('\n', pos);
        auto line =
            sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.starts_with(prefix)) return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

// The first H.264 payload type of the offer's video media with
// packetization-mode 1.
std::optional<int> offered_h264_payload(const GstSDPMessage* sdp) {
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        if (std::string_view(gst_sdp_media_get_media(media) ?: "") != "video") continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            // Builds new caps from the format's rtpmap and fmtp attributes. They belong to this
            // function and must be released on each pass.
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (!caps) continue;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            const char* name = gst_structure_get_string(s, "encoding-name");
            const char* mode = gst_structure_get_string(s, "packetization-mode");
            // name and mode point into caps, so the comparison has to finish before the unref. A
            // format that does not state its packetization-mode is not accepted.
            const bool h264 = name && g_ascii_strcasecmp(name, "H264") == 0 && mode &&
                              std::string_view(mode) == "1";
            gst_caps_unref(caps);
            if (h264) return pt;
        }
    }
    return std::nullopt;
}

// ---- local addresses ------------------------------------------------------

// Binds a UDP socket to 0.0.0.0 port 0 and closes it; the system's reason
// when it cannot.
std::expected<void, std::string> udp_bind_probe() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_text(err));
    return {};
}

// The station's outgoing address, learnt from a UDP socket "connected" to
// the probe address (nothing is sent); none for a wildcard or loopback
// address or any failure.
std::optional<std::string> outgoing_address(const std::string& probe) {
    sockaddr_storage to{};
    socklen_t to_len = 0;
    // v4 and v6 are two views of the same storage. Only the branch whose parse succeeds sets the
    // family, the port and the matching length.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, probe.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(80);
        to_len = sizeof *v4;
    } else if (inet_pton(AF_INET6, probe.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(80);
        to_len = sizeof *v6;
    } else {
        return std::nullopt;
    }
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // Connecting a datagram socket makes the kernel pick a route and with it a source address,
    // which getsockname then reads back.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET) {
            const auto a = ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr);
            if (a != 0 && (a >> 24) != 127) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text,
                          sizeof text);
                found = text;
            }
        } else if (local.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr;
            if (!IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a)) {
                inet_ntop(AF_INET6, &a, text, sizeof text);
                found = text;
            }
        }
    }
    ::close(fd);
    return found;
}

// ---- the stack ------------------------------------------------------------

// What the stack's own threads tell the peer thread.
struct StackNotes {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::deque<GstWebRTCICEConnectionState> ice_states;
    bool connected_seen = false;  // connection state "connected" reached, not yet taken
    bool gathering_done = false;
    // Counters written from the stack's streaming threads.
    std::atomic<std::uint64_t> inbound{0};
    std::atomic<std::uint64_t> bytes_sent{0};

    // The counters change outside the mutex. Taking it for a moment before notifying keeps the
    // notification from falling between the waiter's check of its condition and its going to
    // sleep, where it would be lost.
    void wake() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
};

std::uint64_t payload_bytes(GstPadProbeInfo* info) {
    if (auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) return gst_buffer_get_size(buffer);
    return 0;
}

// Runs on a streaming thread for each buffer or buffer list. A list counts as the number of
// buffers in it, so one call with a list of 7 adds 7.
GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* notes = static_cast<StackNotes*>(data);
    std::uint64_t n = 1;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        n = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    notes->inbound += n;
    notes->wake();
    return GST_PAD_PROBE_OK;
}

// Adds bytes, not packets, and does not wake the peer thread: the total is only read by the
// periodic meter.
GstPadProbeReturn on_outbound(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* notes = static_cast<StackNotes*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        auto* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        notes->bytes_sent += gst_buffer_list_calculate_size(list);
    } else {
        notes->bytes_sent += payload_bytes(info);
    }
    return GST_PAD_PROBE_OK;
}

// The ICE transport's elements appear inside webrtcbin once it negotiates:
// count what nicesrc receives and what nicesink hands to the socket.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    const std::string_view name = GST_OBJECT_NAME(factory);
    const auto mask =
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    if (name == "nicesrc") {
        // gst_element_get_static_pad returns a reference of its own, released below; the probe
        // stays on the pad, which the element keeps. `data` is passed without a destroy function,
        // so the notes must outlive the pad.
        if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
            gst_pad_add_probe(pad, mask, on_inbound, data, nullptr);
            gst_object_unref(pad);
        }
    } else if (name == "nicesink") {
        if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
            gst_pad_add_probe(pad, mask, on_outbound, data, nullptr);
            gst_object_unref(pad);
        }
    }
}

void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* notes = static_cast<StackNotes*>(data);
    GstWebRTCICEConnectionState state{};
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    {
        std::lock_guard lock(notes->mutex);
        // Queued instead of overwritten, so the peer thread handles each reported state in order
        // even when several arrive between two turns of its loop.
        notes->ice_states.push_back(state);
    }
    notes->changed.notify_all();
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* notes = static_cast<StackNotes*>(data);
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // Only the connected state is passed on from here; losses are judged from the ICE states and
    // the inbound packet count.
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
    {
        std::lock_guard lock(notes->mutex);
        notes->connected_seen = true;
    }
    notes->changed.notify_all();
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* notes = static_cast<StackNotes*>(data);
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
        std::lock_guard lock(notes->mutex);
        // Stays set once gathering is complete, so answer sees it even when gathering ended before
        // it began to wait.
        notes->gathering_done = true;
    }
    notes->changed.notify_all();
}

// A promise of the stack answered within a bound: its reply, or none.
struct PromiseWait {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

// Called when the promise settles in any way, including an interruption. `done` therefore means
// settled, not succeeded; wait_reply looks at the result itself.
void promise_done(GstPromise*, gpointer data) {
    auto* wait = static_cast<PromiseWait*>(data);
    {
        std::lock_guard lock(wait->mutex);
        wait->done = true;
    }
    wait->done_cv.notify_all();
}

// Emits `signal` with `arg` and a promise; true with the reply structure
// (owned by the promise, valid until `promise` is released) when it came in
// time without an "error" field.
class Promised {
public:
    Promised() {
        wait_ = std::make_shared<PromiseWait>();
        // The change function may run after a time-out: it keeps the waiter alive.
        auto* keep = new std::shared_ptr<PromiseWait>(wait_);
        // The promise owns `keep`, and the second lambda deletes it when the promise is freed. The
        // waiter thus lives as long as the longer of this object and the promise, which the stack
        // may still hold.
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer d) {
                promise_done(p, static_cast<std::shared_ptr<PromiseWait>*>(d)->get());
            },
            keep, [](gpointer d) { delete static_cast<std::shared_ptr<PromiseWait>*>(d); });
    }
    ~Promised() { gst_promise_unref(promise_); }
    Promised(const Promised&) = delete;
    Promised& operator=(const Promised&) = delete;

    GstPromise* get() { return promise_; }

    const GstStructure* wait_reply(std::chrono::milliseconds limit) {
        std::unique_lock lock(wait_->mutex);
        if (!wait_->done_cv.wait_for(lock, limit, [&] { return wait_->done; })) {
            // The interruption can run promise_done on this very thread, and that takes the same
            // mutex: keeping the lock here would deadlock.
            lock.unlock();
            gst_promise_interrupt(promise_);
            return nullptr;
        }
        lock.unlock();
        // An interrupted or expired promise also counts as settled, so the result has to be
        // checked before the reply is read.
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise_);
        if (reply && gst_structure_has_field(reply, "error")) return nullptr;
        // Null means failure to the callers. A reply without a structure is a success, so a shared
        // empty structure, never freed, stands in for it.
        return reply ? reply : empty_reply();
    }

private:
    static const GstStructure* empty_reply() {
        static GstStructure* empty = gst_structure_new_empty("reply");
        return empty;
    }
    std::shared_ptr<PromiseWait> wait_;
    GstPromise* promise_ = nullptr;
};

// The pipeline: appsrc ! h264parse ! rtph264pay ! capsfilter ! webrtcbin.
class Stack {
public:
    // Going to the NULL state stops the streaming threads before the pipeline is released. The
    // pipeline's callbacks and probes point at `notes`, which as a member is destroyed only after
    // this body has run.
    ~Stack() {
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            if (deep_handler_) g_signal_handler_disconnect(pipeline_, deep_handler_);
            gst_object_unref(pipeline_);
        }
        if (bus_) gst_object_unref(bus_);
    }

    StackNotes notes;

    // Builds and starts the pipeline for H.264 payload type `pt`; the error
    // text says which step failed.
    std::expected<void, std::string> build(int pt) {
        pipeline_ = gst_pipeline_new(nullptr);
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        GstElement* parse = gst_element_factory_make("h264parse", nullptr);
        GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        const std::pair<GstElement*, const char*> parts[] = {{src, "appsrc"},
                                                             {parse, "h264parse"},
                                                             {pay, "rtph264pay"},
                                                             {filter, "capsfilter"},
                                                             {webrtc_, "webrtcbin"}};
        std::string missing;
        // Collects the names of all missing elements, so that one message reports them together,
        // such as "h264parse, webrtcbin".
        for (const auto& [e, name] : parts) {
            if (!e) missing += missing.empty() ? name : std::string(", ") + name;
        }
        if (!missing.empty()) {
            // Elements that no bin has taken yet carry a floating reference. ref_sink turns it
            // into a normal one, which the unref then drops, freeing the element.
            for (const auto& [e, name] : parts)
                if (e) gst_object_unref(gst_object_ref_sink(e));
            // The element has just been freed, and the member must not keep pointing at it.
            webrtc_ = nullptr;
            return std::unexpected("GStreamer elements missing: " + missing);
        }
        appsrc_ = src;
        GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        // The caps promise one whole access unit per buffer with start codes. Time stamps come
        // from push_access_unit, so appsrc must not add its own. The queue limit of 16 MiB equals
        // four units of kMaxAccessUnitBytes.
        g_object_set(src, "caps", h264, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp",
                     FALSE, "max-bytes", static_cast<guint64>(16u << 20), nullptr);
        gst_caps_unref(h264);
        // -1 makes the payloader send the parameter sets with every IDR frame, so a viewer can
        // start decoding at whichever key frame it gets first. The payload number must be the one
        // taken from the offer.
        g_object_set(pay, "config-interval", -1, "pt", static_cast<guint>(pt), nullptr);
        // Sets an enum property by its text name, which avoids needing the payloader's own enum
        // type here.
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                           "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                           G_TYPE_INT, 90000, "payload", G_TYPE_INT, pt, nullptr);
        g_object_set(filter, "caps", rtp, nullptr);
        gst_caps_unref(rtp);
        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        // The bin takes over the floating references. From here on releasing the pipeline frees
        // all five elements, so the error returns below need no clean-up of their own.
        gst_bin_add_many(GST_BIN(pipeline_), src, parse, pay, filter, webrtc_, nullptr);
        if (!gst_element_link_many(src, parse, pay, filter, nullptr))
            return std::unexpected(std::string("linking the payloader failed"));

        // No STUN, no ICE-TCP, no UPnP: host candidates on UDP only.
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            // Done before the pipeline starts and before a description is set, so that it is in
            // force when gathering begins.
            ice_gather_host_only(ice);
            ice_ = ice;
            gst_object_unref(ice);  // webrtcbin keeps it
        }
        // A remote offer gives webrtcbin no pad to send on: ask for one and
        // make its transceiver send-only before the offer is set.
        GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
        GstPad* out = gst_element_get_static_pad(filter, "src");
        // A missing pad makes this false without calling gst_pad_link. The return waits until both
        // pad references have been released below.
        const bool linked = sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
        if (sink) {
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get(sink, "transceiver", &transceiver, nullptr);
            if (transceiver) {
                g_object_set(transceiver, "direction",
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
                gst_object_unref(transceiver);
            }
            gst_object_unref(sink);
        }
        if (out) gst_object_unref(out);
        if (!linked) return std::unexpected(std::string("linking webrtcbin failed"));

        // Connected before the pipeline starts, so no state change goes unseen. The handlers keep
        // the address of `notes`; the Stack must therefore stay where it is, which its unique_ptr
        // in Peer provides.
        g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_state), &notes);
        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state),
                         &notes);
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                         &notes);
        // Listening on the pipeline also covers elements created inside webrtcbin, where the ICE
        // transport's elements appear.
        deep_handler_ = g_signal_connect(pipeline_, "deep-element-added",
                                         G_CALLBACK(on_deep_element_added), &notes);
        // The bus is polled through take_error on the peer thread, so no GLib main loop is needed
        // for it.
        bus_ = gst_element_get_bus(pipeline_);
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return std::unexpected(std::string("the pipeline did not start"));
        return {};
    }

    // Adds a host address for candidates; false when the agent refuses it.
    bool add_local_address(const std::string& address) {
        if (!ice_) return false;
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice_, "add-local-ip-address", address.c_str(), &ok);
        return ok;
    }

    // Sets the viewer's offer, taking `sdp` over.
    bool set_remote_offer(GstSDPMessage* sdp) {
        // The description owns `sdp` from here, and freeing it frees the message too. The caller
        // must not use or free `sdp` afterwards, whether the offer is accepted or not.
        GstWebRTCSessionDescription* offer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        Promised promise;
        g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise.get());
        gst_webrtc_session_description_free(offer);
        return promise.wait_reply(kPromiseWait) != nullptr;
    }

    // Works in two steps, each with its own promise: create the answer, then set it as the local
    // description, which lets candidate gathering start. False when either step fails or takes
    // longer than kPromiseWait.
    bool make_answer() {
        GstWebRTCSessionDescription* answer = nullptr;
        {
            Promised promise;
            g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
            const GstStructure* reply = promise.wait_reply(kPromiseWait);
            if (!reply) return false;
            // Gives a copy of the answer, which stays valid after the promise and its reply are
            // released at the end of this block, and which has to be freed below.
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
        }
        if (!answer) return false;
        Promised promise;
        g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise.get());
        gst_webrtc_session_description_free(answer);
        return promise.wait_reply(kPromiseWait) != nullptr;
    }

    // The local description as text (with the gathered candidates).
    std::string local_sdp() {
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        // No local description gives an empty string.
        if (!local) return {};
        gchar* text = gst_sdp_message_as_text(local->sdp);
        std::string out = text ? text : "";
        g_free(text);
        gst_webrtc_session_description_free(local);
        return out;
    }

    void add_remote_candidate(const std::string& line) {
        std::string_view l = line;
        // webrtcbin wants the bare candidate, so "a=candidate:1 ..." is passed on as "candidate:1
        // ...".
        if (l.starts_with("a=")) l.remove_prefix(2);
        const std::string text(l);
        // The 0 is the index of the media line. All candidates go to the first one, as the
        // max-bundle policy puts the media on a single transport.
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, text.c_str());
    }

    // The running time of the pipeline now.
    GstClockTime running_time() {
        // Without a valid running time, for instance before the pipeline has a clock, the result
        // is 0.
        const GstClockTime t = gst_element_get_current_running_time(pipeline_);
        return GST_CLOCK_TIME_IS_VALID(t) ? t : 0;
    }

    bool push_access_unit(std::vector<std::uint8_t>&& bytes, GstClockTime pts) {
        // The vector moves to the heap so the buffer can wrap its bytes without copying them. The
        // lambda deletes it when the last user of the memory lets go, which may happen on a
        // streaming thread.
        auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        // appsrc takes the buffer over even when it refuses it, so nothing is released here on
        // failure.
        return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
    }

    // A bus error, as text; none when the bus holds none.
    std::optional<std::string> take_error() {
        if (!bus_) return std::nullopt;
        // Returns at once. Messages of other kinds are taken off the bus and dropped on the way,
        // so they do not pile up between calls.
        GstMessage* msg = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
        if (!msg) return std::nullopt;
        GError* error = nullptr;
        gst_message_parse_error(msg, &error, nullptr);
        std::string text = error ? error->message : "error";
        if (error) g_error_free(error);
        gst_message_unref(msg);
        return text;
    }

private:
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline
    GstElement* appsrc_ = nullptr;  // owned by the pipeline
    GstWebRTCICE* ice_ = nullptr;   // owned by webrtcbin
    GstBus* bus_ = nullptr;
    gulong deep_handler_ = 0;
};

// The states named "other" neither set nor clear the disconnect mark in take_stack_notes; they
// only show up in the diagnostics.
std::string_view ice_state_name(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        default: return "other";
    }
}

// ---- the thread ------------------------------------------------------------

class Peer {
public:
    // commands, events and settings are kept as references and must outlive the peer.
    Peer(PeerCmdChannel& commands, std::uint32_t fps, std::shared_ptr<const FrameSource> frames,
         const PeerEventSink& events, const PeerSettings& settings)
        : commands_(commands),
          events_(events),
          frames_(std::move(frames)),
          settings_(settings),
          pacing_(peer_pacing(fps)) {}

    // Each phase runs only when the one before it succeeded. A phase that ends the peer has
    // already sent whatever event is due, so nothing is reported here.
    void run() {
        auto offer = wait_for_offer();
        if (!offer) return;
        if (!answer(*offer)) return;
        stream();
    }

private:
    enum class End { Go, Stop };

    // Sends an event; false when the bridge is gone.
    bool emit(PeerEvent event) { return events_.send(std::move(event)); }

    void fail(std::string_view sentence, bool with_diag) {
        // The diagnostics go first, so the receiver has them when the failure arrives. If they
        // cannot be sent, the failure is not tried either.
        if (with_diag && !emit(PeerDiagSnapshot{diag_})) return;
        emit(PeerFailed{std::string(sentence)});
    }

    // A line whose ".local" name is not known yet waits while the name is
    // looked up on a thread of its own: the lookup never holds up the answer,
    // the frames or the commands.
    void add_candidate(const std::string& line) {
        const auto name = local_candidate_name(line);
        // These lines need no new lookup and are handed in at once. A name whose lookup failed is
        // in the cache too, so it is not looked up again.
        if (!name || resolve_cache_.contains(*name) || parse_remote_candidate(line, nullptr)) {
            add_remote_candidate_counted(hand_in(), line, diag_, resolve_cache_, no_lookup());
            return;
        }
        // Counted here because a parked line does not go through add_remote_candidate_counted.
        ++diag_.received;
        // A viewer that sends lines without end: bounded threads and memory.
        if (parked_.size() >= kMaxRemoteCandidates) {
            drop_remote_candidate(line, "too many remote candidates", diag_);
            return;
        }
        if (!lookups_.contains(*name)) {
            // The limits see the lookups still running and the number of distinct names so far.
            // With 2 running and 3 finished, the last two arguments are 2 and 5.
            const auto refused = lookup_refusal(resolve_cache_, *name, lookups_.size(),
                                                lookups_.size() + resolve_cache_.size());
            if (refused) {
                drop_remote_candidate(line, *refused, diag_);
                return;
            }
        }
        // Parked before the check for a running lookup: several lines with the same name share one
        // thread and are handed in together when it finishes.
        parked_.push_back({*name, line});
        if (lookups_.contains(*name)) return;
        // Shared with the detached thread, which may still be resolving after the peer is gone.
        // For the same reason the thread captures copies and never `this`.
        auto lookup = std::make_shared<Lookup>();
        lookups_.emplace(*name, lookup);
        const auto fields = split_ascii_whitespace(line);
        // In a line such as "candidate:1 1 udp 100 name.local 5000 typ host" the port is the sixth
        // field, index 5. A port that does not parse becomes 0.
        const auto port = static_cast<std::uint16_t>(parse_u64_plus(fields[5]).value_or(0));
        try {
            std::thread([lookup, resolve = settings_.resolver, host = *name, port] {
                // Resolved without holding the lock, so take_lookups on the peer thread never
                // waits for a slow name.
                auto address = resolve ? resolve(host, port) : std::nullopt;
                std::lock_guard lock(lookup->mutex);
                lookup->address = std::move(address);
                lookup->done = true;
            }).detach();
        } catch (const std::system_error&) {
            // No thread could be started. Marking the lookup done without an address lets
            // take_lookups finish its lines instead of leaving them parked.
            std::lock_guard lock(lookup->mutex);
            lookup->done = true;
        }
    }

    // Hands in the lines whose lookups have finished.
    void take_lookups() {
        for (auto it = lookups_.begin(); it != lookups_.end();) {
            // The outer optional tells whether the lookup has finished, the inner one whether it
            // found an address. A finished lookup without an address must not be mistaken for a
            // running one.
            std::optional<std::optional<std::string>> result;
            {
                std::lock_guard lock(it->second->mutex);
                if (it->second->done) result = it->second->address;
            }
            if (!result) {
                ++it;
                continue;
            }
            // Copied before the erase, which destroys the key. The erase returns the next entry,
            // so the loop does not advance the iterator itself.
            const std::string name = it->first;
            it = lookups_.erase(it);
            // Must come before the lines are handed in: that call gets an empty resolver and can
            // learn the address only from the cache.
            resolve_cache_.emplace(name, std::move(*result));
            // The lines of other names are collected in their old order, so parked_ stays in
            // arrival order.
            std::vector<Parked> still;
            for (auto& p : parked_) {
                if (p.name == name)
                    hand_in_remote_candidate(hand_in(), p.line, diag_, resolve_cache_, no_lookup());
                else
                    still.push_back(std::move(p));
            }
            parked_ = std::move(still);
        }
    }

    // Uses stack_, so it may be called only after answer has built it. This is why candidates that
    // come before the offer are kept in early_ instead.
    std::function<void(const std::string&)> hand_in() {
        return [this](const std::string& l) { stack_->add_remote_candidate(l); };
    }
    static HostResolver no_lookup() { return {}; }

    std::optional<std::string> wait_for_offer() {
        const auto deadline = SteadyClock::now() + settings_.offer_wait;
        for (;;) {
            auto got = commands_.recv_for(kOfferPoll);
            if (auto* wait = std::get_if<ChannelWait>(&got)) {
                // The channel was closed before an offer came, so the peer ends without an event.
                if (*wait == ChannelWait::Closed) return std::nullopt;
                if (SteadyClock::now() >= deadline) {
                    fail(kPeerNoOffer, false);
                    return std::nullopt;
                }
                continue;
            }
            auto& cmd = std::get<PeerCmd>(got);
            if (auto* offer = std::get_if<PeerOffer>(&cmd)) return std::move(offer->sdp);
            if (auto* cand = std::get_if<PeerCandidate>(&cmd)) {
                if (early_.size() < kEarlyCandidates) early_.push_back(std::move(cand->line));
                continue;
            }
            // Neither an offer nor a candidate: the peer is being closed before it began, and
            // there are no diagnostics worth sending.
            emit(PeerClosed{});
            return std::nullopt;
        }
    }

    bool answer(const std::string& offer_text) {
        // GStreamer's parser takes almost anything: an offer needs its version
        // and a media line to count as one.
        GstSDPMessage* sdp = nullptr;
        if (!has_line_starting(offer_text, "v=0") || !has_line_starting(offer_text, "m=") ||
            gst_sdp_message_new_from_text(offer_text.c_str(), &sdp) != GST_SDP_OK) {
            // The parser may have allocated the message before it failed.
            if (sdp) gst_sdp_message_free(sdp);
            spdlog::debug("pv-live offer not parsed ({} bytes): {}", offer_text.size(),
                          offer_for_log(offer_text));
            fail(kPeerOfferUnparsable, false);
            return false;
        }
        const auto pt = offered_h264_payload(sdp);
        // Until set_remote_offer takes `sdp` over, each early return has to free it.
        if (!pt) {
            gst_sdp_message_free(sdp);
            fail(kPeerOfferRefused, false);
            return false;
        }
        // The station must be able to open a UDP socket at all; the stack
        // opens its own ones while it gathers.
        if (auto bound = udp_bind_probe(); !bound) {
            gst_sdp_message_free(sdp);
            spdlog::warn("[live] udp bind failed: {}", bound.error());
            fail(kPeerChannelFailed, false);
            return false;
        }
        stack_ = std::make_unique<Stack>();
        if (auto built = stack_->build(*pt); !built) {
            // A GStreamer element missing, a link or a start refused: not
            // the network's fault.
            gst_sdp_message_free(sdp);
            spdlog::warn("pv-live peer stack unavailable: {}", built.error());
            fail(kPeerInternalError, false);
            return false;
        }
        std::vector<std::string> addresses;
        if (auto out = outgoing_address(settings_.local_ip_probe_address))
            addresses.push_back(*out);
        // Loopback is always added, after the outgoing address if there is one, so a viewer on the
        // same machine has an address to reach.
        addresses.push_back("127.0.0.1");
        for (const auto& a : addresses) stack_->add_local_address(a);

        // The description takes the parsed offer over.
        const bool accepted = stack_->set_remote_offer(sdp) && stack_->make_answer();
        // A bus error raised during negotiation counts as a refusal too, even when both
        // descriptions were accepted.
        if (!accepted || stack_->take_error()) {
            fail(kPeerOfferRefused, false);
            return false;
        }
        // Handed in only after the offer has been set, since candidates belong to a media line of
        // that description.
        for (const auto& line : early_) add_candidate(line);
        early_.clear();

        {
            std::unique_lock lock(stack_->notes.mutex);
            // The predicate returns at once when gathering has already finished. The result of the
            // wait is not used: after a time-out the answer is sent all the same.
            stack_->notes.changed.wait_for(lock, kGatherWait,
                                           [&] { return stack_->notes.gathering_done; });
        }
        if (!emit(PeerAnswer{stack_->local_sdp()})) return false;
        // The clocks start after the answer has been sent, so the time spent on negotiation and
        // gathering does not count against the connect deadline.
        const auto now = SteadyClock::now();
        connect_deadline_ = now + settings_.connect_deadline;
        next_frame_ = now;
        last_meter_ = now;
        // Zero point of the media time: send_video adds each frame's media time to this running
        // time.
        epoch_ = stack_->running_time();
        return true;
    }

    // Takes every waiting command; Stop when the peer ends.
    End take_commands() {
        while (auto cmd = commands_.try_recv()) {
            if (auto* cand = std::get_if<PeerCandidate>(&*cmd)) {
                add_candidate(cand->line);
            } else if (std::holds_alternative<PeerClose>(*cmd)) {
                if (emit(PeerDiagSnapshot{diag_})) emit(PeerClosed{});
                return End::Stop;
            }  // a second offer changes nothing
        }
        // Looked at after the queue has been drained, so commands still waiting are handled before
        // the closing takes effect.
        if (commands_.closed()) {
            if (emit(PeerDiagSnapshot{diag_})) emit(PeerClosed{});
            return End::Stop;
        }
        return End::Go;
    }

    // What the stack's threads reported; Stop when the peer ends.
    End take_stack_notes(SteadyClock::time_point now) {
        std::deque<GstWebRTCICEConnectionState> states;
        bool connected_now = false;
        {
            std::lock_guard lock(stack_->notes.mutex);
            // Swapped out under the lock and handled after it, so the stack's threads are not held
            // up while events are sent.
            states.swap(stack_->notes.ice_states);
            connected_now = std::exchange(stack_->notes.connected_seen, false);
        }
        for (auto s : states) {
            const auto name = ice_state_name(s);
            diag_.last_ice_state = name;
            if (name == "connected" || name == "completed") {
                disconnect_mark_.reset();
            } else if (name == "disconnected" && !disconnect_mark_) {
                // Only the first report sets the mark. Repeated ones must not move it, or the
                // grace period would start over each time.
                disconnect_mark_ = now;
            }
        }
        if (connected_now) {
            diag_.ice_connected = true;
            diag_.last_ice_state = "connected";
            // The start position is chosen at the first connection only; a later reconnect goes on
            // from where the peer was.
            if (!connected_) {
                connected_ = true;
                // Start at the newest key frame held, so the picture is current.
                const auto key = frames_ ? frames_->newest_key_seq() : std::nullopt;
                // Without a key frame in the store it starts at the oldest unit held, and
                // send_video then skips ahead to the first key frame.
                wanted_ = key ? *key : (frames_ ? frames_->first_seq() : 0);
                // Takes the current count as the baseline, so the silence is measured from the
                // moment of connecting.
                last_inbound_count_ = stack_->notes.inbound.load();
                last_inbound_ = now;
                if (!emit(PeerConnected{})) return End::Stop;
                disconnect_mark_.reset();
            }
        }
        if (auto error = stack_->take_error()) {
            spdlog::warn("pv-live peer stack error: {}", *error);
            fail(kPeerInternalError, true);
            return End::Stop;
        }
        return End::Go;
    }

    End check_inbound(SteadyClock::time_point now) {
        const auto inbound = stack_->notes.inbound.load();
        diag_.inbound_packets = inbound;
        if (inbound != last_inbound_count_) {
            // Any new packet shows that the path works, so it also clears a mark set by a
            // "disconnected" state.
            last_inbound_count_ = inbound;
            last_inbound_ = now;
            disconnect_mark_.reset();
        } else if (connected_ && !disconnect_mark_ &&
                   now - last_inbound_ >= settings_.inbound_silence) {
            // The mark is set to now, not to the time of the last packet, so the two periods add
            // up: with a silence limit of 5 s and a grace of 10 s, the peer fails about 15 s after
            // the last packet.
            disconnect_mark_ = now;
        }
        return End::Go;
    }

    End check_deadlines(SteadyClock::time_point now) {
        // Applies only until the first connection; after that the disconnect mark alone decides.
        if (!connected_ && now >= connect_deadline_) {
            fail(kPeerConnectTimeout, true);
            return End::Stop;
        }
        if (disconnect_mark_ && now - *disconnect_mark_ >= settings_.disconnect_grace) {
            fail(kPeerDisconnected, true);
            return End::Stop;
        }
        return End::Go;
    }

    void send_video(SteadyClock::time_point now) {
        if (!connected_ || !frames_ || now < next_frame_) return;
        auto unit = frames_->next_from(wanted_);
        if (!unit) {
            // Nothing to send yet: look again soon instead of waiting a whole frame interval.
            next_frame_ = now + kEmptyRingRetry;
            return;
        }
        // A gap (units dropped from the store before this peer read them)
        // breaks the references of what follows: wait for the next key frame.
        if (started_ && unit->seq != wanted_) started_ = false;
        // Moves on even when the unit is then skipped. With wanted_ at 10 and unit 14 returned,
        // started_ is cleared, wanted_ becomes 15, and units are passed over until a key frame
        // comes.
        wanted_ = unit->seq + 1;
        if (started_ || h264_au_is_keyframe(unit->au)) {
            // Media time frames x ticks at 90 kHz, exactly: the payloader turns
            // the time stamp back into ticks rounding down.
            const GstClockTime media = gst_util_uint64_scale_ceil(
                frames_written_ * pacing_.ticks_per_frame, GST_SECOND, 90'000);
            // At 3000 ticks per frame, frame 1 is at 33,333,333.3 ns. Rounded up to 33,333,334 it
            // turns back into 3000 ticks; rounded down it would give 2999. Only accepted units are
            // counted, so skipped ones leave no hole in the media time.
            if (stack_->push_access_unit(std::move(unit->au), epoch_ + media)) {
                ++frames_written_;
                started_ = true;
            }
        }
        // Counted from now and not from the previous due time, so a late turn of the loop is not
        // followed by a burst of frames.
        next_frame_ = now + pacing_.interval;
    }

    End meter(SteadyClock::time_point now) {
        if (now - last_meter_ < kMeterPeriod) return End::Go;
        last_meter_ = now;
        // Sends the running total since the start, not the amount of the last period.
        return emit(PeerBytesSent{stack_->notes.bytes_sent.load()}) ? End::Go : End::Stop;
    }

    void wait_for_stack(SteadyClock::time_point now) {
        auto limit = std::chrono::duration_cast<SteadyClock::duration>(kLoopWaitMax);
        // Once connected, the wait ends when the next frame is due. A frame 4 ms away gives 4 ms,
        // one 25 ms away keeps the 10 ms maximum, and one already overdue gives a negative value,
        // which the next line raises to 1 ms.
        if (connected_) limit = std::min(limit, next_frame_ - now);
        limit = std::max(limit, std::chrono::duration_cast<SteadyClock::duration>(kLoopWaitMin));
        // Read before the wait, so a packet that arrives from here on ends it early.
        const auto seen = stack_->notes.inbound.load();
        std::unique_lock lock(stack_->notes.mutex);
        stack_->notes.changed.wait_for(lock, limit, [&] {
            return !stack_->notes.ice_states.empty() || stack_->notes.connected_seen ||
                   stack_->notes.inbound.load() != seen;
        });
    }

    // The order within a turn matters: stack reports and the inbound count are taken in before the
    // deadlines are judged, so a connection that has just recovered clears its mark before the
    // grace period is checked.
    void stream() {
        for (;;) {
            take_lookups();
            if (take_commands() == End::Stop) return;
            auto now = SteadyClock::now();
            if (take_stack_notes(now) == End::Stop) return;
            check_inbound(now);
            if (check_deadlines(now) == End::Stop) return;
            send_video(now);
            if (meter(now) == End::Stop) return;
            // Takes a fresh time, since the work above has used up part of the interval to the
            // next frame.
            wait_for_stack(SteadyClock::now());
        }
    }

    PeerCmdChannel& commands_;
    const PeerEventSink& events_;
    std::shared_ptr<const FrameSource> frames_;
    const PeerSettings& settings_;
    const PeerPacing pacing_;

    struct Lookup {
        std::mutex mutex;
        bool done = false;                   // guarded by mutex
        std::optional<std::string> address;  // guarded by mutex
    };
    struct Parked {
        std::string name;
        std::string line;
    };

    // Candidates that came before the offer; answer hands them in and empties it.
    std::vector<std::string> early_;
    LivePeerDiag diag_;
    ResolveCache resolve_cache_;
    std::map<std::string, std::shared_ptr<Lookup>, std::less<>> lookups_;  // names being looked up
    std::vector<Parked> parked_;  // lines waiting for their name, in arrival order
    // Null until answer builds it, and present for the whole of stream.
    std::unique_ptr<Stack> stack_;
    SteadyClock::time_point connect_deadline_{};
    // When the connection first seemed lost; empty while it looks fine. Set by an ICE state or by
    // inbound silence.
    std::optional<SteadyClock::time_point> disconnect_mark_;
    bool connected_ = false;
    std::uint64_t wanted_ = 0;  // the number of the next access unit to take
    // True while the viewer has an unbroken run of units since a key frame; cleared by a gap in
    // the numbers.
    bool started_ = false;
    std::uint64_t frames_written_ = 0;
    GstClockTime epoch_ = 0;
    SteadyClock::time_point next_frame_{};
    SteadyClock::time_point last_meter_{};
    std::uint64_t last_inbound_count_ = 0;
    SteadyClock::time_point last_inbound_{};
};

// The peer's whole life on the calling thread; the stack is gone when it
// returns, and the caller closes `events`.
void run_peer(PeerCmdChannel& commands, std::uint32_t fps,
              std::shared_ptr<const FrameSource> frames, const PeerEventSink& events,
              const PeerSettings& settings) {
    ensure_gst_init();
    // A local object: its destructor stops the pipeline on this thread before the function
    // returns, while `events` and `settings` are still valid.
    Peer peer(commands, fps, std::move(frames), events, settings);
    peer.run();
}

}  // namespace
}  // namespace plenwarth::live

namespace plenwarth::webrtc_module {
namespace {

// Has static storage, so the pointer handed out below stays valid for as long as the module is
// loaded.
constexpr Api kApi{
    .version = kAbiVersion,
    .size = sizeof(Api),
    .peer_main = live::run_peer,
};

}  // namespace
}  // namespace plenwarth::webrtc_module

// C linkage gives the symbol a plain name that can be looked up at run time, and the visibility
// attribute keeps it exported even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const plenwarth::webrtc_module::Api*
plenwarth_webrtc_module(std::uint32_t version) {
    // A caller built for a different version gets null instead of a table whose layout it might
    // misread.
    return version == plenwarth::webrtc_module::kAbiVersion ? &plenwarth::webrtc_module::kApi
                                                            : nullptr;
}
