/*
 * Keeps the cloud supplied with recent stills of the cameras in the roster in force. A tick reads
 * the configuration once, notes capture requests, captures the released requests and the due
 * cameras into the shared queue, then calls flush_queue to sign, upload and report. These steps
 * are called one after another from the loop's thread, so a slow one delays the next tick. The
 * queue outlives the tick: a frame whose upload failed is not acked and is tried again by a later
 * flush, while a frame that was uploaded or got no address is acked.
 */
#include "vision/framepipe/loop.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fnv1a.hpp"
#include "base/log_field.hpp"
#include "base/stop_wait.hpp"
#include "base/time.hpp"
#include "cloud/machine_api.hpp"
#include "config/config.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "vision/framepipe/capture.hpp"

namespace plenwarth {

using cloud::MachineApi;
namespace {

// The text with the signed address's query (its signature) left out.
std::string without_signature(std::string text, std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return text;
    const std::string_view query = url.substr(q);
    // The search resumes at the same position because the erase moves the rest of the text there.
    // With the query "?sig=1", the text "PUT a/b?sig=1 failed" becomes "PUT a/b failed". The query
    // holds at least the "?", so each pass shortens the text and the loop ends.
    for (std::size_t pos = text.find(query); pos != std::string::npos; pos = text.find(query, pos))
        text.erase(pos, query.size());
    return text;
}

// Holds what must survive from one tick to the next. It keeps references to the env and to the
// clock inside it, so the env must outlive the object. Apart from the guarded queue, its fields
// are used without a lock by the thread in run().
class FramePipeline {
public:
    FramePipeline(const FramePipelineEnv& env, std::stop_token stop)
        : env_(env), stop_(std::move(stop)), clock_(*env.clock) {
        capture_env_.clock = env.clock.get();
        capture_env_.resolve_tool = env.resolve_tool;
    }

    void run() {
        while (sleep_for(clock_, kFrameTick, stop_)) {
            // An idle tick with a notice waits below and then still sleeps kFrameTick at the loop
            // head, so a wake-up is acted on about one second later.
            if (tick() == Tick::Busy || !env_.wake) continue;
            if (wait_timer_or_wake(clock_, kFrameIdleRecheck, env_.wake, stop_) == WaitEnd::Stopped)
                return;
        }
    }

private:
    // Idle: the roster in force is off or has no cameras.
    enum class Tick { Idle, Busy };
    Tick tick();
    const MachineApi* client(const HubConfig& cfg);
    void capture(const FrameCameraEntry& entry, const HubConfig& cfg, const MachineApi& api) {
        capture_and_offer(entry, cfg, queue_, status_book(), &api, run_, capture_env_, stop_);
    }

    const FramePipelineEnv& env_;
    std::stop_token stop_;
    const Clock& clock_;
    CaptureEnv capture_env_;
    // Counts ticks, idle ones included. Camera intervals are measured in this count, so they
    // stretch when captures or uploads make a tick long.
    std::uint64_t tick_ = 0;
    Guarded<LatestFrameQueue> queue_;
    CaptureRun run_;
    // The last state seen per recorder camera; a change is found by comparing with it.
    std::map<std::string, std::string> record_states_;
    std::set<std::string> enabled_seen_;
    // The machine client of the cloud section and brand it was built for.
    std::optional<std::pair<CloudSection, std::optional<std::string>>> client_for_;
    std::optional<MachineApi> client_;
    std::optional<MonoTime> skip_warned_at_;  // set while the client is missing
};

// Returns a pointer into client_, valid until a later call rebuilds the client. An empty result of
// from_cloud is remembered with its key too, so it is not asked again until the cloud section or
// the brand changes.
const MachineApi* FramePipeline::client(const HubConfig& cfg) {
    auto key = std::make_pair(cfg.cloud, cfg.hub.brand);
    if (!client_for_ || *client_for_ != key) {
        client_ = MachineApi::from_cloud(cfg.cloud, cfg.hub.brand);
        client_for_ = std::move(key);
    }
    if (client_) {
        // Ends the streak, so the next loss of the client is warned about at once and not held
        // back by an old time.
        skip_warned_at_.reset();
        return &*client_;
    }
    const MonoTime now = clock_.mono();
    if (!skip_warned_at_ || now - *skip_warned_at_ >= kSkipWarnEvery) {
        spdlog::warn("framepipe: 机器通道未配置，本轮跳过（帧管道待配对/下发）");
        skip_warned_at_ = now;
    }
    return nullptr;
}

FramePipeline::Tick FramePipeline::tick() {
    ++tick_;
    const HubConfig cfg = env_.config();
    const auto roster = effective_roster(cfg.frame_pipeline, cloud_roster());
    note_pipeline_state(roster.enabled, roster.source, roster.cameras.size());
    if (!roster.enabled || roster.cameras.empty()) {
        enabled_seen_.clear();
        return Tick::Idle;
    }
    const MachineApi* api = client(cfg);
    // Leaves before the roster is compared and before requests are drained, so new cameras still
    // count as new once a client exists. Busy keeps the loop at its one-second pace meanwhile.
    if (!api) return Tick::Busy;

    // Newly enabled cameras are asked for once.
    std::set<std::string> enabled_now;
    for (const auto& cam : roster.cameras) {
        if (!cam.enabled) continue;
        auto key = frame_camera_key(cam.origin, cam.camera_id);
        enabled_now.insert(key);
        if (enabled_seen_.insert(key).second)
            note_frame_trigger(cam.origin, cam.camera_id, "roster_enable", clock_.now());
    }
    // A camera that was disabled or removed is forgotten here, so enabling it again asks for a
    // still again.
    std::erase_if(enabled_seen_, [&](const std::string& k) { return !enabled_now.contains(k); });

    // A packing recorder whose state changed is asked for a fresh still.
    if (env_.camera_statuses) {
        for (const auto& st : env_.camera_statuses()) {
            if (!st.camera_id) continue;
            auto [it, fresh] = record_states_.try_emplace(*st.camera_id, st.state);
            // The first sighting of a recorder just stores its state. With the states "a", "a",
            // "b" on three ticks, only the third asks for a still.
            if (!fresh && it->second != st.state) {
                it->second = st.state;
                note_frame_trigger("pack", *st.camera_id, "record_state", clock_.now());
            }
        }
    }

    for (const auto& trig : drain_frame_triggers(clock_.now())) {
        auto cam = std::ranges::find_if(roster.cameras, [&](const FrameCameraEntry& c) {
            return c.origin == trig.origin && c.camera_id == trig.camera_id;
        });
        // A request for a camera that has left the roster is dropped, since it was already taken
        // out by the drain.
        if (cam == roster.cameras.end()) continue;
        spdlog::info("framepipe: 状态即推（相机 {}，原因 {}）", log_field(trig.camera_id),
                     log_field(trig.reason));
        capture(*cam, cfg, *api);
    }

    std::set<std::string> wall;
    if (env_.wall_cameras) wall = env_.wall_cameras->get();
    std::vector<const FrameCameraEntry*> due;
    for (const auto& cam : roster.cameras) {
        if (!cam.enabled) continue;
        const bool is_wall = wall.contains(frame_camera_key(cam.origin, cam.camera_id));
        const std::uint64_t interval = std::max<std::uint64_t>(
            1, is_wall ? cfg.frame_pipeline.wall_interval_secs : cfg.frame_pipeline.interval_secs);
        // The phase spreads cameras that share an interval over different ticks. With interval 10
        // and phase 3, a camera is due at ticks 7, 17 and 27. The lower bound of 1 above keeps a
        // configured 0 from dividing by zero.
        if ((tick_ + frame_timer_phase(cam.camera_id, interval)) % interval == 0)
            due.push_back(&cam);
    }
    for (const auto* cam : due) capture(*cam, cfg, *api);

    // Runs on a busy tick even when nothing was captured, so frames left by an earlier failure get
    // another try. Failed means a sign request failed; a failed PUT alone still ends as Signed.
    switch (flush_queue(*api, queue_, status_book(), clock_, stop_)) {
        case FlushOutcome::Signed: note_flush_ok(clock_.now()); break;
        case FlushOutcome::Failed:
            queue_.with([](LatestFrameQueue& q) { q.mark_all_delayed(); });
            break;
        case FlushOutcome::Empty: break;
    }
    return Tick::Busy;
}

}  // namespace

std::optional<std::string> signed_upload_url(const nlohmann::json& answer, std::string_view origin,
                                             std::string_view camera_id) {
    if (!answer.is_object()) return std::nullopt;
    auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) return std::nullopt;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto o = item.find("origin");
        auto c = item.find("cameraId");
        // Types are checked before the texts are taken out, because the JSON library throws when a
        // value is read as the wrong type. An item that fails here is skipped and the search goes
        // on.
        if (o == item.end() || c == item.end() || !o->is_string() || !c->is_string()) continue;
        if (o->get_ref<const std::string&>() != origin ||
            c->get_ref<const std::string&>() != camera_id)
            continue;
        // The first item of the camera decides.
        auto ok = item.find("ok");
        auto url = item.find("uploadUrl");
        // A refusal ends the search: if the camera's first item has "ok" false and a second one
        // has an address, the result is still nothing.
        if (ok == item.end() || !ok->is_boolean() || !ok->get<bool>() || url == item.end() ||
            !url->is_string())
            return std::nullopt;
        return url->get<std::string>();
    }
    return std::nullopt;
}

std::uint64_t frame_timer_phase(std::string_view camera_id, std::uint64_t interval) {
    // Depends on the id and the interval alone, so a camera keeps its phase across restarts. A
    // hash of 1234567 with interval 60 gives phase 7.
    return fnv1a64(camera_id) % std::max<std::uint64_t>(1, interval);
}

void run_frame_pipeline_with(const FramePipelineEnv& env, std::stop_token stop) {
    FramePipeline(env, std::move(stop)).run();
}

FlushOutcome flush_queue(const MachineApi& api, Guarded<LatestFrameQueue>& queue,
                         FrameStatusBook& book, const Clock& clock, std::stop_token stop) {
    // Works on a snapshot so that the queue's lock is not held during network calls.
    const auto frames = queue.with([](LatestFrameQueue& q) { return q.snapshot(); });
    if (frames.empty()) return FlushOutcome::Empty;
    // 120 frames make three batches, 0 to 49, 50 to 99 and 100 to 119, each with its own sign
    // request.
    for (std::size_t first = 0; first < frames.size(); first += kFrameBatch) {
        const std::size_t last = std::min(frames.size(), first + kFrameBatch);
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = first; i < last; ++i)
            items.push_back({{"origin", frames[i].origin}, {"cameraId", frames[i].camera_id}});
        auto answer = api.post_json_device_proved(kFramesSignPath, {{"items", items}}, stop);
        if (!answer) {
            spdlog::warn("framepipe: sign 失败，本轮保留队列待补推：{}", answer.error());
            // Batches before this one are finished and their uploaded frames acked; this batch and
            // the later ones stay queued.
            return FlushOutcome::Failed;
        }
        nlohmann::json report = nlohmann::json::array();
        for (std::size_t i = first; i < last; ++i) {
            const QueuedFrame& f = frames[i];
            const auto url = signed_upload_url(*answer, f.origin, f.camera_id);
            // Without an address the frame is noted as an error and acked, so it is not retried,
            // and it gets no entry in the report.
            if (!url) {
                book.note_err(f.origin, f.camera_id, kFrameSourceUnavailable, clock.now());
                queue.with(
                    [&](LatestFrameQueue& q) { q.ack(f.origin, f.camera_id, f.captured_at); });
                continue;
            }
            const std::string& address = *url;
            auto put = api.put_bytes(address, f.jpeg, "image/jpeg", stop);
            if (!put) {
                spdlog::warn("framepipe: 直传失败（相机 {}）：{}", log_field(f.camera_id),
                             without_signature(put.error(), address));
                report.push_back({{"origin", f.origin},
                                  {"cameraId", f.camera_id},
                                  {"errorCode", "FRAME_UPLOAD_FAILED"}});
                book.note_err(f.origin, f.camera_id, "FRAME_UPLOAD_FAILED", clock.now());
                // Leaves the frame unacked, so the next flush asks for a new address and uploads
                // it again.
                continue;
            }
            report.push_back({{"origin", f.origin},
                              {"cameraId", f.camera_id},
                              {"capturedAt", format_rfc3339_offset(f.captured_at)},
                              {"delayed", f.delayed},
                              {"bytes", f.jpeg.size()}});
            book.note_ok(f.origin, f.camera_id, clock.now());
            // The capture time goes along with the camera because a newer frame may have taken
            // this one's place since the snapshot.
            queue.with([&](LatestFrameQueue& q) { q.ack(f.origin, f.camera_id, f.captured_at); });
        }
        if (!report.empty()) {
            // The uploaded frames are already acked, so a failed report is logged and does not
            // send them again.
            auto sent = api.post_json_device_proved(kFramesReportPath, {{"items", report}}, stop);
            if (!sent)
                spdlog::warn("framepipe: report 回填失败（帧已直传、下轮自愈）：{}", sent.error());
        }
    }
    return FlushOutcome::Signed;
}

}  // namespace plenwarth
