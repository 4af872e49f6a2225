/*
 * Runs one camera's detectors at a steady rate and turns what they see into events until told to
 * stop. run_camera() builds the hosts and a Worker, whose run() starts the frame pump and calls
 * tick() once a period. A tick takes the newest fresh frame from the slot shared with the pump,
 * updates the load level, then passes each host's observations to handle(), which applies the
 * schedule rule, feeds the engine, picks key frames and calls the sink. Recorder groups use an
 * engine held by the runtime; the camera's own engine ends with its Worker.
 */
#include "vision/detect/worker.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/log_field.hpp"
#include "base/stop_wait.hpp"
#include "base/stoppable_task.hpp"
#include "vision/detect/frame_pump.hpp"
#include "vision/detect/hosts.hpp"
#include "vision/detect/saturation.hpp"
#include "vision/detect/sink.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {

// The fastest detector sets the pace, within 1 to 8 ticks per second: rates of 2, 5 and 12 give 8,
// and an empty list gives 1. NaN is skipped because it would make the comparisons meaningless.
float tick_rate(std::span<const float> rates) {
    float rate = 1.0f;
    for (float r : rates)
        if (!std::isnan(r)) rate = std::max(rate, r);
    return std::clamp(rate, 1.0f, 8.0f);
}

// Fractions of a millisecond are cut off: a rate of 8 gives 125 ms and a rate of 3 gives 333 ms.
std::chrono::milliseconds tick_period(float rate) {
    const double ms = 1000.0 / static_cast<double>(rate);
    // Written as a negation so that NaN lands here together with negative values.
    if (!(ms >= 0)) return std::chrono::milliseconds{0};
    // A rate of 0 gives infinity, and casting that to an integer would be undefined, so it is
    // capped first.
    if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::chrono::milliseconds{std::numeric_limits<std::int64_t>::max()};
    return std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
}

bool frame_is_fresh(MonoTime stored_at, MonoTime now) { return now - stored_at <= kFrameFreshFor; }

// At level 2 the cap is 3 per second, a gap of 333 ms; with ticks 125 ms apart the check is due on
// every third tick, after 375 ms. Level 0 has no cap, and a first run is due at once.
bool dock_door_due(std::optional<MonoTime> last_run, MonoTime now, std::uint8_t level) {
    const auto cap = saturation_cap(level);
    if (!cap || !last_run) return true;
    const std::chrono::duration<double> gap(1.0 / static_cast<double>(*cap));
    return std::chrono::duration<double>(now - *last_run) >= gap;
}

namespace {

using vision::FrameImage;

std::optional<std::string> key_frame(const FrameImage* frame) {
    if (!frame) return std::nullopt;
    return encode_jpeg(*frame);
}

// The key frame of a frame kept as its image: the image decodes again to the
// same pixels.
std::optional<std::string> key_frame_of(const std::shared_ptr<const std::string>& image) {
    if (!image) return std::nullopt;
    auto frame = vision::decode_jpeg(*image, {});
    if (!frame) return std::nullopt;
    return encode_jpeg(*frame);
}

class Worker {
public:
    Worker(const DetectCameraInput& input, std::shared_ptr<DetectRuntime> runtime,
           std::vector<DetectorHost> hosts)
        : in_(input),
          rt_(std::move(runtime)),
          clock_(rt_->vision() ? rt_->vision()->clock() : *system_clock()),
          hosts_(std::move(hosts)),
          engine_(12, 30),
          context_(SinkContext::from_input(in_)),
          saturation_(rate(), clock_.mono()),
          last_run_(hosts_.size()) {
        // Pauses recorded in the runtime outlast a worker, so a new engine takes over this
        // camera's before its first feed.
        engine_.restore_paused(rt_->paused_for(in_.camera_id));
    }

    // Used both for the tick period and as the saturation target, so the published frame rate is
    // judged against the pace the worker really asks for.
    float rate() const {
        std::vector<float> rates;
        for (const auto& h : hosts_) rates.push_back(h.registration().target_fps);
        return tick_rate(rates);
    }

    // Runs until `stop`; when `replaced` was raised by then (a new worker
    // takes the camera over), the open events get their final recovered row.
    void run(std::stop_token stop, const std::atomic<bool>* replaced) {
        // Shared ownership lets the pump's task and this loop both hold the slot. Without a vision
        // runtime no pump starts, the slot gets no frames from one, and the hosts are still run.
        auto slot = std::make_shared<FrameSlot>();
        StoppableTask pump;
        if (rt_->vision())
            pump = StoppableTask([slot, vision = rt_->vision(), id = in_.camera_id](
                                     std::stop_token s) { run_frame_pump(slot, vision, id, s); });
        const auto period = tick_period(rate());
        // Starting at the present makes the first tick run without a wait.
        MonoTime next = clock_.mono();
        try {
            while (!stop.stop_requested()) {
                const MonoTime mono = clock_.mono();
                if (next > mono && !sleep_for(clock_, next - mono, stop)) break;
                if (stop.stop_requested()) break;
                // Missed ticks are skipped, not made up.
                next += period;
                // With a 125 ms period, a tick that took 400 ms is followed by one at once, and
                // the next after that is due 125 ms later; the ticks missed in between are
                // dropped.
                if (next <= clock_.mono()) next = clock_.mono() + period;
                tick(*slot);
            }
        } catch (...) {
            // A run ended by a fault is replaced as well: its engine goes
            // with it, so its open events end here. The fault still ends
            // the task.
            close_open_events();
            throw;
        }
        // An ordinary stop writes no recovered rows and leaves the events as they were last
        // reported.
        if (replaced && replaced->load()) close_open_events();
    }

private:
    void tick(const FrameSlot& slot) {
        const auto now = std::chrono::time_point_cast<vision::UtcTime::duration>(clock_.now());
        const UtcTime now_utc = clock_.now();
        const MonoTime mono = clock_.mono();
        // Cleared first so that a missing or stale frame reaches the hosts as null instead of as
        // an old picture.
        current_.reset();
        current_jpeg_.reset();
        if (auto latest = slot.copy(); latest && frame_is_fresh(latest->stored_at, mono)) {
            current_ = std::move(latest->frame);
            current_jpeg_ = std::move(latest->jpeg);
            last_fresh_ = current_jpeg_;
        }
        // Done before the hosts run, so a changed level already limits the dock door check in this
        // same tick.
        saturation_.observe(slot.frames(), mono);
        if (saturation_.evaluate(mono)) {
            const auto view = saturation_.view();
            const auto line = saturation_log_line(in_.camera_id, view);
            if (view.level > 0 || view.pack_check_degrade_advised)
                spdlog::warn("{}", line);
            else
                spdlog::info("{}", line);
            rt_->publish_saturation(in_.camera_id, view);
        }
        // A key the engine has forgotten loses its state here too; if it comes back, it is tuned
        // again and its first active reading counts as a new onset.
        for (const auto& key : engine_.forget_stale(now_utc)) {
            tuned_.erase(key);
            last_active_.erase(key);
            onset_.erase(key);
        }
        // The flag lasts for one tick and works forwards only: an occlusion hides the dock door
        // observations that come after it in host order.
        occluded_ = false;
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            auto& host = hosts_[i];
            if (host.code() == "dock_door_open" &&
                !dock_door_due(last_run_[i], mono, saturation_.level()))
                continue;
            // Stamped only when the host runs; stamping skipped ticks would keep pushing the next
            // capped run back.
            last_run_[i] = mono;
            const FrameImage* frame = current_.get();
            for (const auto& obs : host.observe(in_.camera_id, frame, now))
                handle(host, obs, now_utc);
        }
        // The slot's frame is let go between ticks: the pump decodes the
        // next image into it.
        current_.reset();
        current_jpeg_.reset();
    }

    void handle(const DetectorHost& host, const vision::Observation& obs, UtcTime now) {
        // Returns before the feed, so a covered view neither opens nor closes a dock door event.
        if (obs.event_type == "dock_door_open" && occluded_) return;
        if (obs.event_type == "camera_occlusion" && obs.active) occluded_ = true;
        std::optional<std::string> severity_override;
        // Inactive readings go through the group step as well, since that is how a camera that is
        // back leaves the offline members. While the group counts as offline, the camera's own
        // event is marked "P3".
        if (obs.event_type == "camera_offline" && in_.nvr_group)
            if (nvr_step(host, obs, now)) severity_override = "P3";
        const auto rule = rule_for(obs.event_type, obs.active, in_.schedule, now);
        const auto& reg = host.registration();
        SampleMeta meta;
        meta.category = reg.group;
        meta.severity = severity_override.value_or(rule.severity);
        meta.detector_code = reg.code;
        meta.detector_version = reg.version;
        meta.pack_version = reg.version;
        meta.confidence = obs.confidence;
        meta.detail = obs.detail;
        meta.shadow = host.shadow();
        const auto key = EventKey::make(in_.camera_id, obs.event_type, obs.subject);
        // insert() reports true only for a new key, so the tuning is set once, ahead of the key's
        // first feed.
        if (tuned_.insert(key).second) engine_.set_tuning(key, tuning_for(host, obs.event_type));

        const auto last = last_active_.find(key);
        // Pictures are taken when the condition turns active, because the engine may open the
        // event only on a later feed, when the scene has changed. A key not seen before counts as
        // inactive until now.
        if ((last == last_active_.end() || !last->second) && rule.active) {
            std::vector<SinkFrame> frames;
            if (obs.event_type == "camera_occlusion")
                if (auto j = key_frame_of(clear_)) frames.emplace_back("before", std::move(*j));
            if (auto j = key_frame(current_.get())) frames.emplace_back("onset", std::move(*j));
            if (!frames.empty()) onset_[key] = std::move(frames);
        }
        last_active_[key] = rule.active;

        const auto outputs = engine_.feed(key, rule.active, now, meta);
        bool opened = false, closed = false;
        for (const auto& o : outputs) {
            opened = opened || o.kind == MachineOutput::Kind::Started;
            closed = closed || o.kind == MachineOutput::Kind::Recovered;
        }
        // The condition ended without opening an event, so its pictures are dropped; otherwise a
        // later event could start with them.
        if (!opened && !rule.active) onset_.erase(key);
        std::optional<std::string> jpeg;
        // Only a start or a recovery carries a main picture, so other ticks skip the encoding. An
        // offline or unstable camera may have no current frame and falls back to the last fresh
        // one; an occlusion prefers the last clear view over the covered one.
        if (opened || closed) {
            if (obs.event_type == "camera_offline" || obs.event_type == "link_unstable")
                jpeg = current_ ? key_frame(current_.get()) : key_frame_of(last_fresh_);
            else if (obs.event_type == "camera_occlusion")
                jpeg = clear_ ? key_frame_of(clear_) : key_frame(current_.get());
            else
                jpeg = key_frame(current_.get());
        }
        std::vector<SinkFrame> extra;
        if (opened) {
            if (auto it = onset_.find(key); it != onset_.end()) {
                extra = std::move(it->second);
                onset_.erase(it);
            }
        }
        sink_outputs(outputs, extra, opened ? jpeg : std::nullopt, closed ? jpeg : std::nullopt,
                     *rt_, context_, key);
        // Updated last and only while nothing covers the view, so the pictures chosen above come
        // from an earlier clear frame.
        if (obs.event_type == "camera_occlusion" && !obs.active && current_) clear_ = current_jpeg_;
    }

    // The events this worker opened end with it: the worker that takes over
    // (after a new configuration or a fault) starts with an engine of its
    // own and would never close them.
    void close_open_events() {
        // Only the worker's own engine is closed; recorder-group events live in the runtime's
        // engine, which other cameras of the group feed too.
        for (auto& [key, out] : engine_.close_open(clock_.now()))
            sink_outputs({std::move(out)}, {}, std::nullopt, std::nullopt, *rt_, context_, key);
    }

    // The recorder-group step; true when the group counts as offline.
    bool nvr_step(const DetectorHost& host, const vision::Observation& obs, UtcTime now) {
        // The organization is part of the name, so recorders with the same name in two
        // organizations stay apart.
        const std::string group = in_.organization_id + "|" + *in_.nvr_group;
        const bool offline = rt_->nvr().with([&](NvrAggregator& a) {
            return a.set_member_offline(group, in_.camera_id, obs.active, now);
        });
        // Only the severity is taken from this rule; the engine is fed the group's offline state
        // itself.
        const auto rule = rule_for("nvr_offline", offline, in_.schedule, now);
        // camera_id stays unset on purpose for a group: the sink then asks for no still frame,
        // cuts no clip and starts no automation.
        SinkContext gx;
        gx.organization_id = in_.organization_id;
        gx.warehouse_id = in_.warehouse_id;
        gx.hub_id = in_.hub_id;
        gx.camera_name = *in_.nvr_group;
        gx.target_ref = *in_.nvr_group;
        gx.target_kind = "nvr";
        const auto members =
            rt_->nvr().with([&](NvrAggregator& a) { return a.offline_members(group); });
        SampleMeta meta;
        meta.category = "device";
        meta.severity = rule.severity;
        meta.detector_code = host.registration().code;
        meta.detector_version = host.registration().version;
        meta.pack_version = host.registration().version;
        meta.detail = nlohmann::json::object({{"members_offline", members}});
        // The camera part is empty, so every member of the group feeds the same event.
        const auto key = EventKey::make("", "nvr_offline", *in_.nvr_group);
        // tuned_ belongs to this worker while the engine is shared, so each member's worker sets
        // the same tuning once, before its own first feed.
        const bool fresh = tuned_.insert(key).second;
        const auto outputs = rt_->nvr_engine().with([&](EventEngine& e) {
            if (fresh)
                e.set_tuning(key, {std::chrono::seconds{0}, std::chrono::seconds{10},
                                   std::chrono::seconds{300}});
            return e.feed(key, offline, now, meta);
        });
        // Called after with() has returned, so the disk writes happen outside the call on the
        // shared engine.
        sink_outputs(outputs, {}, std::nullopt, std::nullopt, *rt_, gx, key);
        return offline;
    }

    // Members are initialised in the order declared here: clock_ reads rt_, context_ reads in_,
    // and saturation_ and last_run_ read hosts_, so each must stay below what it needs.
    DetectCameraInput in_;
    std::shared_ptr<DetectRuntime> rt_;
    const Clock& clock_;
    std::vector<DetectorHost> hosts_;
    EventEngine engine_;
    SinkContext context_;
    Saturation saturation_;
    // One slot per host, at the same index as in hosts_; empty until that host first runs.
    std::vector<std::optional<MonoTime>> last_run_;
    std::set<EventKey> tuned_;
    // Holds the rule's verdict after the schedule, not the raw observation, so an onset can also
    // be the moment the schedule makes a condition count.
    std::map<EventKey, bool> last_active_;
    std::map<EventKey, std::vector<SinkFrame>> onset_;
    // The tick's frame is the pump's slot's own (never copied), held for the
    // tick only, with the image it was decoded from.
    std::shared_ptr<const FrameImage> current_;
    std::shared_ptr<const std::string> current_jpeg_;
    // Frames kept past their tick are kept as their images, decoded again
    // for a key frame: the newest frame seen fresh, and the last clear one.
    std::shared_ptr<const std::string> last_fresh_;
    std::shared_ptr<const std::string> clear_;
    bool occluded_ = false;
};

}  // namespace

// Blocks the calling thread until the stop. A host factory set in the runtime takes the place of
// build_hosts().
void run_camera(const DetectCameraInput& input, std::shared_ptr<DetectRuntime> runtime,
                std::stop_token stop, std::shared_ptr<const std::atomic<bool>> replaced) {
    const auto factory = runtime->host_factory();
    auto hosts = factory ? factory(input)
                         : build_hosts(input.camera_id, input.activations, input.detect_config);
    if (hosts.empty()) {
        spdlog::debug("vision detect: 相机 {} 无启用检测器，worker 不启动",
                      log_field(input.camera_id));
        return;
    }
    // The runtime is moved only here, after the factory was read from it; `replaced` stays owned
    // by this call, so the raw pointer is valid for the whole run.
    Worker(input, std::move(runtime), std::move(hosts)).run(std::move(stop), replaced.get());
}

}  // namespace plenwarth
