/*
 * Turns event engine outputs into outbox rows, key frames, clips and automation calls, and keeps
 * the clips folder within its limits. sink_outputs() builds a row for each output, lets
 * freeze_evidence() add a clip to a recovered one, queues the row with its frames and calls
 * hand_to_automation() for starts. The order matters: the row is moved into the outbox, so
 * whatever belongs in it must be added first. A failed enqueue is logged and the loop goes on.
 */
#include "vision/detect/sink.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "automation/edge_automation.hpp"
#include "base/log_field.hpp"
#include "detect/vision_pack_store.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/framepipe/books.hpp"
#include "vision/vision_activation.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {

namespace fs = std::filesystem;

std::size_t prune_clips(const fs::path& dir, const std::optional<fs::path>& keep,
                        std::size_t max_files, std::uintmax_t max_bytes) {
    struct Clip {
        fs::file_time_type modified;
        std::string name;
        std::uintmax_t size = 0;
    };
    std::vector<Clip> clips;
    std::uintmax_t total = 0;
    std::error_code ec;
    // A folder that cannot be opened ends the loop at once and nothing is removed; an error midway
    // leaves the files found so far to be judged.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        Clip c{it->last_write_time(fe), it->path().filename().string(), it->file_size(fe)};
        if (fe) continue;
        total += c.size;
        clips.push_back(std::move(c));
    }
    std::ranges::sort(clips, [](const Clip& a, const Clip& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
    std::size_t count = clips.size();
    std::size_t removed = 0;
    for (const auto& c : clips) {
        // With the default limits, three clips of 1 GiB each exceed 2 GiB, so the oldest goes and
        // the loop stops at exactly 2 GiB.
        if (count <= max_files && total <= max_bytes) break;
        // The kept clip still counts towards both limits, so other files make room for it.
        if (keep && keep->filename() == c.name) continue;
        std::error_code re;
        // A file that was not removed stays in the totals, so the next oldest is tried.
        if (!fs::remove(dir / c.name, re) || re) continue;
        --count;
        total -= c.size;
        ++removed;
    }
    return removed;
}

namespace {

using Kind = MachineOutput::Kind;
using namespace std::chrono_literals;

bool wants_clip(const std::string& event_type) {
    return event_type == "intrusion" || event_type == "dock_door_open";
}

void hand_to_automation(DetectRuntime& runtime, const SinkContext& context, const EventKey& key,
                        const VisionEventRecord& v) {
    const auto folder = vision::packs_root();
    const auto automations = load_applied_automations(folder);
    // An event with no camera id, such as a recorder group's, triggers no automation.
    if (!automations || !context.camera_id) return;
    auto activations = load_applied_activations(folder);
    // Activations that are not in manifest mode are passed on as none.
    if (!is_manifest_mode(activations)) activations.reset();
    AutomationEvent event;
    event.event_id = v.event_id;
    event.event_type = v.event_type;
    event.detector_code = v.detector_code;
    event.camera_id = *context.camera_id;
    event.organization_id = context.organization_id;
    event.hub_id = context.hub_id.value_or("");
    event.severity = v.severity;
    event.entity_key = key.entity_key;
    event.detail = v.detail;
    EdgeAutomation::on_event(runtime.automation(), event, *automations, activations);
}

// Cuts the clip of a recovered event into the clips folder; the row learns
// of it on success.
void freeze_evidence(DetectRuntime& runtime, const std::string& camera_id,
                     const VisionEventRecord& v, nlohmann::json& row) {
    if (!runtime.vision()) return;
    const fs::path clip = runtime.clips_dir() / (v.event_id + ".mp4");
    // An event from 10:00 to 10:02 gives a clip from 09:59 to 10:03; without a recovery time, the
    // last sighting takes its place.
    const UtcTime end = v.recovered_at.value_or(v.last_seen_at) + 60s;
    auto made = runtime.vision()->freeze_clip_for(camera_id, clip, v.started_at - 60s, end);
    if (!made) {
        spdlog::debug("vision detect: 事件 {} 证据固化失败（保留关键帧档）：{}", v.event_id,
                      log_field(made.error()));
        return;
    }
    row["evidence_tier"] = "edge_clip";
    row["clip_ref"] = made->has_filename() ? made->filename().string() : std::string();
    // Pruning follows each new clip, with that clip exempt, so the folder is brought back within
    // its limits as it grows.
    prune_clips(runtime.clips_dir(), *made);
}

}  // namespace

void sink_outputs(const std::vector<MachineOutput>& outputs, const std::vector<SinkFrame>& extra,
                  const std::optional<std::string>& keyframe,
                  const std::optional<std::string>& recovery, DetectRuntime& runtime,
                  const SinkContext& context, const EventKey& key) {
    const bool has_camera = context.camera_id && !context.camera_id->empty();
    for (const auto& out : outputs) {
        if (out.kind == Kind::Paused) {
            // Recorded before the row is queued, so a failed enqueue loses the report but not the
            // pause.
            runtime.record_pause(pause_key(out.camera_id, out.detector_code));
            // A recorder group's pause row names no camera, as its events do.
            const bool group = !has_camera && context.target_kind == "nvr";
            auto row = meta_pause_row(context, group ? std::string() : out.camera_id,
                                      out.detector_code, out.reason);
            if (auto ok = runtime.outbox()->enqueue(std::move(row), std::nullopt, {}); !ok)
                spdlog::warn("vision detect: 自动暂停元事件落箱失败：{}", ok.error());
            continue;
        }
        const auto& v = out.record;
        if (out.kind == Kind::Started && has_camera)
            note_frame_trigger("vision", *context.camera_id, "detect_event");
        auto row = record_to_row(v, context, key);
        if (out.kind == Kind::Recovered && wants_clip(v.event_type) && context.camera_id)
            freeze_evidence(runtime, *context.camera_id, v, row);

        std::optional<std::string> main;
        std::vector<RoleFrame> frames;
        if (out.kind == Kind::Started) {
            main = keyframe;
            frames.assign(extra.begin(), extra.end());
        } else if (out.kind == Kind::Recovered && recovery) {
            // Sent as an extra frame with its own role, so its file name differs from that of the
            // event's main frame.
            frames.emplace_back("recovered", *recovery);
        }
        // Only an Updated row may replace a waiting one; starts and recoveries each stay a row of
        // their own.
        const auto box_kind = out.kind == Kind::Updated ? OutboxKind::Update : OutboxKind::Event;
        if (auto ok = runtime.outbox()->enqueue(std::move(row), std::move(main), std::move(frames),
                                                box_kind);
            !ok)
            spdlog::warn("vision detect: 事件落箱失败：{}", ok.error());
        // Runs even when the enqueue failed; updates and recoveries trigger nothing.
        if (out.kind == Kind::Started || out.kind == Kind::Reopened)
            hand_to_automation(runtime, context, key, v);
    }
}

}  // namespace plenwarth
