/*
 * Relays H264 over RTSP: buffers arrive from a recording client or a pulled rtspsrc pipeline, and
 * feed() copies them into the appsrc of the reader medias. route() picks the media factory of a
 * request and creates pattern paths on ANNOUNCE, while set_ready() switches a path on or off
 * together with its hook, feeds and reader factory. GStreamer threads, Puller threads and the API
 * functions share the State of st() under one mutex. Objects whose destruction may block leave it
 * through Garbage, after the unlock. media_start must come before media_run, which needs the loop
 * it creates.
 */
#include "media.hpp"

#include <glib-unix.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hooks.hpp"
#include "log.hpp"

// One RTSP address serves a path's publisher (ANNOUNCE, SETUP, RECORD) and
// its readers (DESCRIBE, SETUP, PLAY). GStreamer's server maps an address to
// one media factory, so every request is routed to an internal name instead:
// "pub/<path>" (a recording media fed by the publisher), "play/<path>" (a
// shared media fed from the path) or "none/<path>" (no factory: 404). The
// method decides for ANNOUNCE and DESCRIBE; later requests of the same
// connection follow it. Readers' SETUP addresses come back with the internal
// name (the Content-Base of the DESCRIBE answer carries it), which passes
// through unchanged.

namespace mtx {
namespace {

// Each entry owns one reference on src, which set_ready() and on_play_unprepared() drop when they
// remove the entry.
struct Feed {
    GstElement* src = nullptr;  // an appsrc of a reader media (a reference of ours)
    bool started = false;       // sends from the first key frame on
    // Time stamps keep the publisher's spacing: shifted so that the first
    // buffer sent lands on the reader pipeline's running time of that moment.
    GstClockTime first_in = GST_CLOCK_TIME_NONE;
    // Running time of the reader pipeline when first_in was taken. The two are set together and
    // stay fixed for the life of the feed.
    GstClockTime first_out = 0;
};

// Clock time minus base time: a clock at 105 s and a base of 100 s give 5 s. An element without a
// clock, or a clock not yet past the base, gives 0, so the unsigned subtraction cannot wrap.
GstClockTime running_time(GstElement* element) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return 0;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    return now > base ? now - base : 0;
}

class Puller;

// State of one live path, guarded by State::mu. A declared or added path outlives its publishers;
// a path made from a pattern goes with its publisher.
struct Path {
    std::string name;
    std::string conf_name;
    PathConf conf;
    bool from_pattern = false;
    // Tells this Path from an earlier one of the same name. Callbacks carry the number and
    // find_path() compares it.
    std::uint64_t generation = 0;
    GstRTSPClient* publisher = nullptr;
    bool ready = false;
    std::string ready_time;
    // Both byte counters run on over changes of publisher or source, since set_ready() leaves them
    // alone.
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::vector<Feed> feeds;
    std::map<GstRTSPClient*, std::string> readers;  // client -> RTSP session id
    // The two flags record whether a factory is mounted under pub/ or play/, so that it is added
    // once and removed once.
    bool pub_mounted = false;
    bool play_mounted = false;
    std::unique_ptr<Hook> hook;
    // Set when the source is an rtsp or rtsps address. Its destructor joins a thread that takes
    // State::mu, so it must not be destroyed under that lock.
    std::unique_ptr<Puller> puller;
    // Defined after Puller, which is incomplete here.
    ~Path();
};

// What route() last decided for a connection. Requests after ANNOUNCE or DESCRIBE are routed by
// it, and the signal handlers use it to find the path.
struct ClientInfo {
    std::string mode;  // "pub", "play" or "none"
    std::string path;
};

// What leaves the state under the lock and is destroyed after it (hooks wait
// for their runner, pullers for their pipeline, whose callbacks take the lock).
struct Garbage {
    std::vector<std::unique_ptr<Path>> paths;
    std::vector<std::unique_ptr<Hook>> hooks;
    std::vector<GstRTSPClient*> clients_to_close;
    // Closing a client can run on_client_closed(), which takes the state lock, so this must happen
    // unlocked. After this body the members go in reverse order: hooks end before paths and their
    // pullers.
    ~Garbage() {
        for (auto* c : clients_to_close) {
            gst_rtsp_client_close(c);
            g_object_unref(c);
        }
    }
};

// mu guards the configuration, the maps and the generation counter. The GStreamer pointers are set
// in media_start before connections are served or pullers started, and are read without a change
// after that.
struct State {
    std::mutex mu;
    Config config;
    Faults faults;
    // Kept apart from paths because membership here is what allows media_delete_path() to remove a
    // name.
    std::map<std::string, PathConf> added;  // paths added through the API
    std::map<std::string, std::unique_ptr<Path>> paths;
    std::map<GstRTSPClient*, ClientInfo> clients;
    std::uint64_t next_generation = 1;
    GstRTSPServer* server = nullptr;
    GstRTSPMountPoints* mounts = nullptr;
    GMainLoop* loop = nullptr;
};

State& st() {
    static State s;
    return s;
}

// Names a path for a callback by value instead of by pointer, because the Path may be destroyed
// before the callback runs. find_path() turns it back into a Path under the lock.
struct Tag {
    std::string name;
    std::uint64_t generation = 0;
    GstElement* src = nullptr;
};

// Two forms because GLib's closure notify passes the closure as a second argument, while a plain
// destroy notify passes the data alone.
void free_tag(gpointer data, GClosure*) { delete static_cast<Tag*>(data); }
void free_tag_plain(gpointer data) { delete static_cast<Tag*>(data); }

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The text takes 20 characters and a terminator, for UTC with whole seconds.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The path `name` of this generation; null when it went or was replaced.
// Called with the lock held.
Path* find_path(const std::string& name, std::uint64_t generation) {
    auto& s = st();
    auto it = s.paths.find(name);
    if (it == s.paths.end() || it->second->generation != generation) return nullptr;
    return it->second.get();
}

// Sends one access unit to the reader medias of the path. Called with the lock held; the caller
// keeps its reference on buffer.
void feed(Path& p, GstBuffer* buffer) {
    const auto size = gst_buffer_get_size(buffer);
    const bool delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    for (auto& f : p.feeds) {
        if (!f.started) {
            // A decoder cannot start on a delta unit, so a new feed skips buffers until a key
            // frame comes.
            if (delta) continue;
            f.started = true;
        }
        // The time stamps differ per feed and the sample's buffer may be shared, so each feed gets
        // its own copy to write them on.
        GstBuffer* copy = gst_buffer_copy(buffer);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const GstClockTime dts = GST_BUFFER_DTS(buffer);
        // Without a usable time stamp the buffer counts as captured now. first_in stays unset, so
        // a later stamped buffer can still set the offset.
        if (!GST_CLOCK_TIME_IS_VALID(pts)) {
            GST_BUFFER_PTS(copy) = running_time(f.src);
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        } else {
            if (!GST_CLOCK_TIME_IS_VALID(f.first_in)) {
                // The earlier of the two stamps is the origin. With reordered frames the first dts
                // lies before the pts, and starting from pts would make shift() discard that dts.
                f.first_in = GST_CLOCK_TIME_IS_VALID(dts) && dts < pts ? dts : pts;
                f.first_out = running_time(f.src);
            }
            // With a first buffer of pts 10.08 s and dts 10.00 s at running time 2 s, first_in is
            // 10.00 and first_out 2, so pts becomes 2.08 s and dts 2.00 s. A stamp before first_in
            // becomes NONE instead of wrapping around.
            const auto shift = [&](GstClockTime t) {
                return GST_CLOCK_TIME_IS_VALID(t) && t >= f.first_in ? t - f.first_in + f.first_out
                                                                     : GST_CLOCK_TIME_NONE;
            };
            GST_BUFFER_PTS(copy) = shift(pts);
            GST_BUFFER_DTS(copy) = shift(dts);
        }
        // The appsrc takes over the reference on copy, so there is no unref here.
        gst_app_src_push_buffer(GST_APP_SRC(f.src), copy);
        // Counted per reader media, not per reader: clients that share the play media add the size
        // once.
        p.bytes_sent += size;
    }
}

void unmount(const std::string& internal) {
    gst_rtsp_mount_points_remove_factory(st().mounts, ("/" + internal).c_str());
}

// Called with the lock held.
void set_ready(Path& p, bool ready, Garbage& garbage) {
    auto& s = st();
    // A repeated call with the same value does nothing, so a second RECORD starts no second hook
    // and a second loss ends nothing twice.
    if (ready == p.ready) return;
    p.ready = ready;
    if (ready) {
        p.ready_time = now_text();
        if (!p.conf.run_on_ready.empty() && !s.faults.hooks_off) {
            std::vector<std::string> env = {
                "MTX_PATH=" + p.name, "RTSP_PORT=" + std::to_string(s.config.rtsp_address.port)};
            // The command gets the path in its environment, for example MTX_PATH=cam and
            // RTSP_PORT=8554.
            p.hook = std::make_unique<Hook>(p.name, p.conf.run_on_ready,
                                            p.conf.run_on_ready_restart, std::move(env));
        }
        return;
    }
    p.ready_time.clear();
    // Only handed over here, because destroying a hook waits for its runner and the caller still
    // holds the lock.
    if (p.hook) garbage.hooks.push_back(std::move(p.hook));
    for (auto& f : p.feeds) {
        // End of stream tells the reader medias that nothing follows. They keep their own
        // references on the appsrc.
        gst_app_src_end_of_stream(GST_APP_SRC(f.src));
        gst_object_unref(f.src);
    }
    p.feeds.clear();
    // The shared media behind this factory has ended. With the factory gone, a DESCRIBE after the
    // path is ready again mounts a new one instead of joining the ended stream.
    if (p.play_mounted) unmount("play/" + p.name);
    p.play_mounted = false;
}

// Called with the lock held: the path loses its publisher.
void publisher_gone(Path& p, Garbage& garbage) {
    auto& s = st();
    p.publisher = nullptr;
    // The next publisher then gets a factory of its own from route().
    if (p.pub_mounted) unmount("pub/" + p.name);
    p.pub_mounted = false;
    set_ready(p, false, garbage);
    if (p.from_pattern) {
        log_info("[path " + p.name + "] destroyed");
        auto it = s.paths.find(p.name);
        // Moving the pointer keeps the Path alive in garbage, so the reference p stays valid until
        // the caller has unlocked.
        garbage.paths.push_back(std::move(it->second));
        s.paths.erase(it);
    }
}

// ---- a path's pulled source -------------------------------------------------

class Puller {
public:
    // The thread starts at once. When make_path() constructs a Puller under the state lock, its
    // callbacks cannot look the path up before it is in the map.
    Puller(std::string name, std::uint64_t generation, std::string url)
        : name_(std::move(name)),
          generation_(generation),
          url_(std::move(url)),
          thread_([this] { run(); }) {}
    // Must run without the state lock, since run() takes it before it ends. A waiting retry wakes
    // at once; the bus loop notices the flag within 200 ms, and then the pipeline still has to
    // stop.
    ~Puller() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Puller(const Puller&) = delete;
    Puller& operator=(const Puller&) = delete;

private:
    static void on_pad(GstElement*, GstPad* pad, gpointer data) {
        auto* depay = static_cast<GstElement*>(data);
        GstPad* sink = gst_element_get_static_pad(depay, "sink");
        // One pad is enough. If a pad with other media comes first, its link fails on the caps and
        // the sink stays free for the video pad.
        if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
        const auto* tag = static_cast<const Tag*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        Garbage garbage;
        {
            std::lock_guard lock(st().mu);
            if (Path* p = find_path(tag->name, tag->generation); p && buffer) {
                // A pulled path becomes ready with its first buffer, not on connecting, so readers
                // are let in once data flows.
                if (!p->ready) {
                    log_info("[path " + p->name + "] [RTSP source] ready: 1 track (H264)");
                    set_ready(*p, true, garbage);
                }
                p->bytes_received += gst_buffer_get_size(buffer);
                feed(*p, buffer);
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    bool stopping() {
        std::lock_guard lock(mu_);
        return stopping_;
    }

    void run() {
        while (!stopping()) {
            // Each attempt builds a new pipeline, so nothing of a failed connection carries over
            // to the next.
            GstElement* pipeline = gst_pipeline_new(nullptr);
            GstElement* src = gst_element_factory_make("rtspsrc", nullptr);
            GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
            GstElement* parse = gst_element_factory_make("h264parse", nullptr);
            GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
            GstElement* sink = gst_element_factory_make("appsink", nullptr);
            g_object_set(src, "location", url_.c_str(), "latency", 0, nullptr);
            gst_util_set_object_arg(G_OBJECT(src), "protocols", "tcp");
            // Repeats the parameter sets with every key frame, so a feed that starts at a later
            // key frame can be decoded.
            g_object_set(parse, "config-interval", -1, nullptr);
            GstCaps* caps =
                gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
            g_object_set(filter, "caps", caps, nullptr);
            gst_caps_unref(caps);
            g_object_set(sink, "sync", FALSE, nullptr);
            // The bin takes ownership of the elements, so the one unref of the pipeline below
            // releases them as well.
            gst_bin_add_many(GST_BIN(pipeline), src, depay, parse, filter, sink, nullptr);
            gst_element_link_many(depay, parse, filter, sink, nullptr);
            g_signal_connect(src, "pad-added", G_CALLBACK(on_pad), depay);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = on_sample;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                       new Tag{name_, generation_, nullptr}, free_tag_plain);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            GstBus* bus = gst_element_get_bus(pipeline);
            std::string error;
            while (!stopping()) {
                // The timeout exists so that the loop looks at stopping() five times a second,
                // even when the bus is silent.
                GstMessage* msg = gst_bus_timed_pop_filtered(
                    bus, 200 * GST_MSECOND,
                    static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
                if (!msg) continue;
                if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                    GError* err = nullptr;
                    gst_message_parse_error(msg, &err, nullptr);
                    error = err ? err->message : "error";
                    if (err) g_error_free(err);
                } else {
                    error = "end of stream";
                }
                gst_message_unref(msg);
                break;
            }
            gst_object_unref(bus);
            // Stopping waits for the streaming thread, which may be in on_sample() waiting for the
            // state lock, so that lock must not be held here. It also has to come before
            // set_ready(false), or a late sample could make the path ready again.
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            {
                // Declared before the lock, so it is destroyed after the unlock. set_ready() puts
                // only the hook in it, not the Path, so this thread cannot end up joining itself.
                Garbage garbage;
                std::lock_guard lock(st().mu);
                if (Path* p = find_path(name_, generation_)) set_ready(*p, false, garbage);
            }
            // The bus loop leaves error empty only when stopping, and this return comes before the
            // log line in that case.
            if (stopping()) return;
            log_error("[path " + name_ + "] [RTSP source] " + error + "; retrying in 1s");
            std::unique_lock lock(mu_);
            // Waits on the condition instead of sleeping, so the destructor does not have to sit
            // out the second.
            if (cv_.wait_for(lock, std::chrono::seconds{1}, [&] { return stopping_; })) return;
        }
    }

    std::string name_;
    std::uint64_t generation_;
    std::string url_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    // Last on purpose of order: members are initialised as declared, and the thread uses the
    // mutex, the condition and the flag as soon as it starts.
    std::thread thread_;
};

Path::~Path() = default;

// ---- medias --------------------------------------------------------------------

GstFlowReturn on_publisher_sample(GstAppSink* sink, gpointer data) {
    const auto* tag = static_cast<const Tag*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        std::lock_guard lock(st().mu);
        // Readiness is not touched here, unlike for a pulled source; on_record() sets it for a
        // publisher.
        if (Path* p = find_path(tag->name, tag->generation)) {
            p->bytes_received += gst_buffer_get_size(buffer);
            feed(*p, buffer);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_record_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const auto* tag = static_cast<const Tag*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = on_publisher_sample;
        // The media gets its own Tag, because the factory's Tag is freed with the factory, which
        // may be unmounted while the media still delivers.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Tag{*tag}, free_tag_plain);
        gst_object_unref(sink);
    }
    gst_object_unref(bin);
}

// Drops the feed of a reader media that has shut down. If set_ready(false) removed it before,
// nothing matches and no reference is dropped twice.
void on_play_unprepared(GstRTSPMedia*, gpointer data) {
    const auto* tag = static_cast<const Tag*>(data);
    std::lock_guard lock(st().mu);
    if (Path* p = find_path(tag->name, tag->generation)) {
        std::erase_if(p->feeds, [&](const Feed& f) {
            // tag->src serves only as an identity here; the Tag holds no reference on it.
            if (f.src != tag->src) return false;
            gst_object_unref(f.src);
            return true;
        });
    }
}

void on_play_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const auto* tag = static_cast<const Tag*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
    gst_object_unref(bin);
    if (!src) return;
    {
        std::lock_guard lock(st().mu);
        Path* p = find_path(tag->name, tag->generation);
        if (p && p->ready) {
            // The feed takes a reference of its own; the one from the lookup by name is dropped at
            // the end of the function.
            p->feeds.push_back(Feed{GST_ELEMENT(gst_object_ref(src)), false});
        } else {
            // The path went or lost its source after the DESCRIBE was routed. Ending the stream
            // keeps the media from waiting for data that will not come.
            gst_app_src_end_of_stream(GST_APP_SRC(src));
        }
    }
    g_signal_connect_data(media, "unprepared", G_CALLBACK(on_play_unprepared),
                          new Tag{tag->name, tag->generation, src}, free_tag, GConnectFlags{});
    gst_object_unref(src);
}

GstRTSPMediaFactory* record_factory(const Path& p) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    // The server finds the stream by the name depay0. The caps ask for one access unit per buffer,
    // which lets feed() decide on whole pictures, and they equal those of the play media's appsrc.
    // sync=false hands buffers on without waiting for the clock.
    gst_rtsp_media_factory_set_launch(f,
                                      "( rtph264depay name=depay0 ! h264parse config-interval=-1 ! "
                                      "video/x-h264,stream-format=byte-stream,alignment=au ! "
                                      "appsink name=sink sync=false async=false )");
    gst_rtsp_media_factory_set_transport_mode(f, GST_RTSP_TRANSPORT_MODE_RECORD);
    gst_rtsp_media_factory_set_protocols(f, GST_RTSP_LOWER_TRANS_TCP);
    gst_rtsp_media_factory_set_shared(f, FALSE);
    g_signal_connect_data(f, "media-configure", G_CALLBACK(on_record_configure),
                          new Tag{p.name, p.generation, nullptr}, free_tag, GConnectFlags{});
    return f;
}

GstRTSPMediaFactory* play_factory(const Path& p) {
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    // The server finds the stream by the name pay0. format=time fits the running time stamps that
    // feed() writes.
    gst_rtsp_media_factory_set_launch(
        f,
        "( appsrc name=src is-live=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
        "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )");
    gst_rtsp_media_factory_set_protocols(f, GST_RTSP_LOWER_TRANS_TCP);
    // One media serves the path's readers together, so a path normally has a single feed however
    // many clients read.
    gst_rtsp_media_factory_set_shared(f, TRUE);
    g_signal_connect_data(f, "media-configure", G_CALLBACK(on_play_configure),
                          new Tag{p.name, p.generation, nullptr}, free_tag, GConnectFlags{});
    return f;
}

// ---- routing -------------------------------------------------------------------

// The declaration that takes `name`: an added path, a declared name, then
// the first matching pattern. Called with the lock held.
std::optional<PathConf> find_conf(const std::string& name, std::string& conf_name, bool& pattern) {
    auto& s = st();
    pattern = false;
    if (auto it = s.added.find(name); it != s.added.end()) {
        conf_name = name;
        return it->second;
    }
    for (const auto& d : s.config.paths) {
        if (!d.pattern && d.name == name) {
            conf_name = d.name;
            return d.conf;
        }
    }
    for (const auto& d : s.config.paths) {
        // The whole name must match: a pattern of cam[0-9]+ takes cam12 but not cam12/low.
        if (d.pattern && std::regex_match(name, *d.pattern)) {
            conf_name = d.name;
            pattern = true;
            return d.conf;
        }
    }
    return std::nullopt;
}

// Called with the lock held and with a name that is not in the map. Replacing an entry would
// destroy the old Path under the lock, and joining its Puller there could deadlock.
Path& make_path(const std::string& name, const std::string& conf_name, const PathConf& conf,
                bool pattern) {
    auto& s = st();
    auto p = std::make_unique<Path>();
    p->name = name;
    p->conf_name = conf_name;
    p->conf = conf;
    p->from_pattern = pattern;
    // Must be set before the Puller is made, which copies it into its callbacks.
    p->generation = s.next_generation++;
    if (conf.source.starts_with("rtsp://") || conf.source.starts_with("rtsps://"))
        p->puller = std::make_unique<Puller>(name, p->generation, conf.source);
    auto& out = *p;
    s.paths[name] = std::move(p);
    return out;
}

// Makes /cam/ and cam the same name. A text of slashes alone becomes empty.
std::string trim_slashes(std::string text) {
    while (!text.empty() && text.front() == '/') text.erase(text.begin());
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Turns a request address into an internal one and records the decision for the connection. It may
// run more than once for a request, so a repeat from the same client must give the same answer.
std::string route(GstRTSPContext* ctx, const GstRTSPUrl* uri) {
    const std::string rel = trim_slashes(uri && uri->abspath ? uri->abspath : "");
    if (rel.starts_with("pub/") || rel.starts_with("play/") || rel.starts_with("none/"))
        return "/" + rel;
    if (!ctx || !ctx->client) return "/none/" + rel;
    auto& s = st();
    std::lock_guard lock(s.mu);
    GstRTSPClient* client = ctx->client;
    if (ctx->method == GST_RTSP_ANNOUNCE) {
        std::string conf_name;
        bool pattern = false;
        const auto conf = find_conf(rel, conf_name, pattern);
        // A path with a pulled source refuses publishers too, so a Path has a publisher or a
        // Puller, not both.
        if (!conf || conf->source != "publisher") {
            log_info("[RTSP] publisher refused: path '" + rel + "' is not configured");
            s.clients[client] = {"none", rel};
            return "/none/" + rel;
        }
        auto it = s.paths.find(rel);
        // Declared and added paths exist already; a pattern path is created here by its first
        // ANNOUNCE.
        Path& p = it != s.paths.end() ? *it->second : make_path(rel, conf_name, *conf, pattern);
        if (p.publisher && p.publisher != client) {
            log_info("[RTSP] publisher refused: path '" + rel + "' has a publisher already");
            s.clients[client] = {"none", rel};
            return "/none/" + rel;
        }
        if (!p.pub_mounted) {
            gst_rtsp_mount_points_add_factory(s.mounts, ("/pub/" + rel).c_str(), record_factory(p));
            p.pub_mounted = true;
        }
        // Reserves the path for this connection. It becomes ready only at RECORD.
        p.publisher = client;
        s.clients[client] = {"pub", rel};
        return "/pub/" + rel;
    }
    if (ctx->method == GST_RTSP_DESCRIBE) {
        auto it = s.paths.find(rel);
        if (it == s.paths.end() || !it->second->ready) {
            s.clients[client] = {"none", rel};
            return "/none/" + rel;
        }
        Path& p = *it->second;
        // Mounted on the first DESCRIBE after the path became ready, then reused until
        // set_ready(false) removes it.
        if (!p.play_mounted) {
            gst_rtsp_mount_points_add_factory(s.mounts, ("/play/" + rel).c_str(), play_factory(p));
            p.play_mounted = true;
        }
        s.clients[client] = {"play", rel};
        return "/play/" + rel;
    }
    auto it = s.clients.find(client);
    // Covers SETUP, RECORD, PLAY and the rest. A publisher's SETUP of cam/stream=0 becomes
    // /pub/cam/stream=0; a connection without an entry gets none.
    return "/" + (it == s.clients.end() ? std::string("none") : it->second.mode) + "/" + rel;
}

gchar* client_make_path(GstRTSPClient*, const GstRTSPUrl* uri) {
    return g_strdup(route(gst_rtsp_context_get_current(), uri).c_str());
}

gchar* mounts_make_path(GstRTSPMountPoints*, const GstRTSPUrl* uri) {
    return g_strdup(route(gst_rtsp_context_get_current(), uri).c_str());
}

// ---- clients -------------------------------------------------------------------

void on_client_closed(GstRTSPClient* client, gpointer) {
    // Must stand before the lock: locals are destroyed in reverse order, so hooks and paths go
    // after the unlock.
    Garbage garbage;
    auto& s = st();
    std::lock_guard lock(s.mu);
    auto it = s.clients.find(client);
    if (it == s.clients.end()) return;
    // A copy, because the entry is erased on the next line.
    const ClientInfo info = it->second;
    s.clients.erase(it);
    auto pit = s.paths.find(info.path);
    if (pit == s.paths.end()) return;
    Path& p = *pit->second;
    // The pointer check keeps a connection that no longer holds the path from ending another
    // client's stream.
    if (info.mode == "pub" && p.publisher == client) {
        log_info("[RTSP] publisher of path '" + p.name + "' is gone");
        publisher_gone(p, garbage);
    } else if (info.mode == "play") {
        p.readers.erase(client);
    }
}

void on_record(GstRTSPClient* client, GstRTSPContext*, gpointer) {
    Garbage garbage;
    auto& s = st();
    std::lock_guard lock(s.mu);
    auto it = s.clients.find(client);
    if (it == s.clients.end() || it->second.mode != "pub") return;
    auto pit = s.paths.find(it->second.path);
    if (pit == s.paths.end() || pit->second->publisher != client) return;
    log_info("[RTSP] is publishing to path '" + pit->second->name + "', 1 track (H264)");
    set_ready(*pit->second, true, garbage);
}

void on_play(GstRTSPClient* client, GstRTSPContext* ctx, gpointer) {
    auto& s = st();
    std::lock_guard lock(s.mu);
    auto it = s.clients.find(client);
    if (it == s.clients.end() || it->second.mode != "play") return;
    auto pit = s.paths.find(it->second.path);
    if (pit == s.paths.end()) return;
    std::string id = "reader";
    if (ctx && ctx->session) id = gst_rtsp_session_get_sessionid(ctx->session);
    // Keyed by connection, so a second PLAY after a pause replaces the entry instead of counting
    // the reader twice.
    pit->second->readers[client] = id;
    log_info("[RTSP] [session " + id + "] is reading from path '" + pit->second->name + "'");
}

// Takes a reader off the list while its connection may stay open. For a publisher nothing happens
// here; its path ends when the connection closes.
void on_teardown(GstRTSPClient* client, GstRTSPContext*, gpointer) {
    auto& s = st();
    std::lock_guard lock(s.mu);
    auto it = s.clients.find(client);
    if (it == s.clients.end() || it->second.mode != "play") return;
    if (auto pit = s.paths.find(it->second.path); pit != s.paths.end())
        pit->second->readers.erase(client);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), nullptr);
    g_signal_connect(client, "record-request", G_CALLBACK(on_record), nullptr);
    g_signal_connect(client, "play-request", G_CALLBACK(on_play), nullptr);
    g_signal_connect(client, "teardown-request", G_CALLBACK(on_teardown), nullptr);
}

// GLib calls this from the main loop and not from the signal handler itself, so it may use
// ordinary functions. Keeping the source lets a repeated signal end here too.
gboolean on_quit_signal(gpointer) {
    g_main_loop_quit(st().loop);
    return G_SOURCE_CONTINUE;
}

nlohmann::json path_json(const Path& p) {
    // An explicit array, so a path without readers shows [] and not null.
    nlohmann::json readers = nlohmann::json::array();
    for (const auto& [client, id] : p.readers)
        readers.push_back({{"type", "rtspSession"}, {"id", id}});
    // Stays null for a path that waits for a publisher. A pulled path names its source even while
    // it is not ready.
    nlohmann::json source = nullptr;
    if (p.publisher)
        source = {{"type", "rtspSession"}, {"id", ""}};
    else if (p.puller)
        source = {{"type", "rtspSource"}, {"id", ""}};
    return {{"name", p.name},
            {"confName", p.conf_name},
            {"source", source},
            {"ready", p.ready},
            {"readyTime", p.ready ? nlohmann::json(p.ready_time) : nlohmann::json(nullptr)},
            {"tracks", p.ready ? nlohmann::json::array({"H264"}) : nlohmann::json::array()},
            {"bytesReceived", p.bytes_received},
            {"bytesSent", p.bytes_sent},
            {"readers", readers}};
}

}  // namespace

bool media_start(const Config& config, const Faults& faults) {
    auto& s = st();
    gst_init(nullptr, nullptr);
    // The routing above replaces how the server makes a path of an address.
    auto* client_class = static_cast<GstRTSPClientClass*>(g_type_class_ref(GST_TYPE_RTSP_CLIENT));
    // Set on the class itself, so it holds for the clients the server creates by itself. It has to
    // be in place before the first connection.
    client_class->make_path_from_uri = client_make_path;
    auto* mounts_class =
        static_cast<GstRTSPMountPointsClass*>(g_type_class_ref(GST_TYPE_RTSP_MOUNT_POINTS));
    mounts_class->make_path = mounts_make_path;
    {
        std::lock_guard lock(s.mu);
        s.config = config;
        s.faults = faults;
    }
    s.server = gst_rtsp_server_new();
    // An address given as a port alone listens on all IPv4 interfaces. The log lines keep the
    // configured form.
    const std::string host =
        config.rtsp_address.host.empty() ? "0.0.0.0" : config.rtsp_address.host;
    gst_rtsp_server_set_address(s.server, host.c_str());
    gst_rtsp_server_set_service(s.server, std::to_string(config.rtsp_address.port).c_str());
    s.mounts = gst_rtsp_mount_points_new();
    gst_rtsp_server_set_mount_points(s.server, s.mounts);
    // A thread per connection: a reader's DESCRIBE waits for the path's
    // picture, which a publisher on another connection must go on sending.
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(s.server);
    gst_rtsp_thread_pool_set_max_threads(pool, -1);
    g_object_unref(pool);
    g_signal_connect(s.server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
    // The loop, the listener's source and the signal sources all use the default context, so they
    // are served once media_run() runs the loop.
    s.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GSource* source = gst_rtsp_server_create_source(s.server, nullptr, &error);
    if (!source) {
        log_error("[RTSP] listen tcp " + config.rtsp_address.host + ":" +
                  std::to_string(config.rtsp_address.port) + ": " +
                  (error ? error->message : "cannot listen"));
        if (error) g_error_free(error);
        return false;
    }
    g_source_attach(source, nullptr);
    g_source_unref(source);
    {
        std::lock_guard lock(s.mu);
        // Done only after the listener opened, so a false return leaves no Puller thread behind.
        // Patterns get no Path until a publisher comes.
        for (const auto& d : config.paths)
            if (!d.pattern) make_path(d.name, d.name, d.conf, false);
    }
    log_info("[RTSP] listener opened on " + config.rtsp_address.host + ":" +
             std::to_string(config.rtsp_address.port) + " (TCP)");
    return true;
}

void media_run() {
    auto& s = st();
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_main_loop_run(s.loop);
    log_info("shutting down gracefully");
    Garbage garbage;
    std::lock_guard lock(s.mu);
    for (auto& [name, p] : s.paths) {
        // Hooks move out separately so that Garbage ends the commands of all paths before it joins
        // the first Puller.
        if (p->hook) garbage.hooks.push_back(std::move(p->hook));
        garbage.paths.push_back(std::move(p));
    }
    // From here find_path() finds nothing, so samples that still arrive while the pullers stop are
    // dropped.
    s.paths.clear();
}

std::string media_global_json() {
    auto& s = st();
    std::lock_guard lock(s.mu);
    // An empty host gives the short form, for example :8554.
    const auto address = [](const Address& a) { return a.host + ":" + std::to_string(a.port); };
    return nlohmann::json{{"logLevel", "info"},
                          {"api", s.config.api},
                          {"apiAddress", address(s.config.api_address)},
                          {"rtsp", s.config.rtsp},
                          {"rtspAddress", address(s.config.rtsp_address)},
                          {"rtspTransports", {"tcp"}},
                          {"webrtc", false},
                          {"hls", false},
                          {"rtmp", false},
                          {"srt", false}}
        .dump();
}

// Everything goes on one page, in name order because the map is sorted.
std::string media_paths_list_json() {
    auto& s = st();
    std::lock_guard lock(s.mu);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [name, p] : s.paths) items.push_back(path_json(*p));
    return nlohmann::json{{"pageCount", 1}, {"itemCount", items.size()}, {"items", items}}.dump();
}

std::optional<std::string> media_path_json(const std::string& name) {
    auto& s = st();
    std::lock_guard lock(s.mu);
    auto it = s.paths.find(name);
    if (it == s.paths.end()) return std::nullopt;
    return path_json(*it->second).dump();
}

AddResult media_add_path(const std::string& name, const PathConf& conf) {
    auto& s = st();
    // route() strips outer slashes, so a name with one could not be reached. A leading ~ marks
    // patterns in the configuration.
    if (name.empty() || name.front() == '/' || name.back() == '/' || name.starts_with("~"))
        return AddResult::Invalid;
    const bool pulled = conf.source.starts_with("rtsp://") || conf.source.starts_with("rtsps://");
    if (conf.source != "publisher" && !pulled) return AddResult::Invalid;
    std::lock_guard lock(s.mu);
    // The second test also refuses a name that a pattern path is using at the moment.
    if (s.added.contains(name) || s.paths.contains(name)) return AddResult::Exists;
    for (const auto& d : s.config.paths)
        if (!d.pattern && d.name == name) return AddResult::Exists;
    s.added[name] = conf;
    make_path(name, name, conf, false);
    log_info("[path " + name + "] created");
    return AddResult::Added;
}

// Deletes only what media_add_path() added; a declared or pattern path gives false and stays as it
// is.
bool media_delete_path(const std::string& name) {
    auto& s = st();
    Garbage garbage;
    std::lock_guard lock(s.mu);
    if (!s.added.erase(name)) return false;
    auto it = s.paths.find(name);
    if (it == s.paths.end()) return true;
    Path& p = *it->second;
    set_ready(p, false, garbage);
    if (p.pub_mounted) unmount("pub/" + p.name);
    // The reference keeps the client alive until Garbage closes it after the unlock. By then the
    // path has left the map, so on_client_closed() finds nothing more to undo.
    if (p.publisher) garbage.clients_to_close.push_back(GST_RTSP_CLIENT(g_object_ref(p.publisher)));
    for (const auto& [client, id] : p.readers)
        garbage.clients_to_close.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
    garbage.paths.push_back(std::move(it->second));
    s.paths.erase(it);
    log_info("[path " + name + "] destroyed");
    return true;
}

}  // namespace mtx
