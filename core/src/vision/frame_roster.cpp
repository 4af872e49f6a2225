/*
 * Keeps the local frame camera roster in step with the cloud. One round reads the on/off switch,
 * then the vision and pack camera tables, merges both into one list and replaces the stored roster
 * whole. A failed read ends the round before anything is stored, so the previous roster stays in
 * force until a later round succeeds. Changes in a camera's enabled state are noted against the
 * old roster just before it is replaced. Repeated outcomes are logged once, through a small state
 * shared by all rounds.
 */
#include "vision/frame_roster.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "base/fmt_format.hpp"
#include "base/log_field.hpp"
#include "base/path_text.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "cloud/sb_client.hpp"
#include "config/dezizidado_section.hpp"
#include "vision/vision_cloud_rows.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

// Key of the message logged last; `mu` guards it.
struct LastLogged {
    std::mutex mu;
    std::optional<std::string> key;
};

// A function-local static is built on first use, and the language makes that safe when threads
// race.
LastLogged& last_logged() {
    static LastLogged last;
    return last;
}

std::string pack_cameras_query(std::string_view hub_row_id) {
    return RestQuery()
        .eq("hub_id", hub_row_id)
        .select("id,name,source_type,source_ref,enabled,station_id")
        .order("created_at")
        .limit(1000)
        .str();
}

// The switch from its keys: on, off, or nothing when no key decides; an
// error ends the round.
Result<std::optional<bool>> read_switch(const SbClient& client, const std::string& org) {
    // The organization's own key is asked first and the general one only if it decides nothing. A
    // missing row or a value that cannot be parsed moves on to the next key, while a failed
    // request ends the search, so an outage is not mistaken for "not set".
    for (const auto& key : {fmt::format("vision_frame_pipeline.enabled.{}", org),
                            std::string("vision_frame_pipeline.enabled")}) {
        auto answer =
            client.rest("GET", "platform_config", RestQuery().eq("key", key).select("value").str());
        if (!answer) return fail(answer.error());
        if (!answer->is_array() || answer->empty()) continue;
        const json& first = answer->front();
        if (!first.is_object() || !first.contains("value")) continue;
        if (auto on = parse_frame_switch_value(first["value"])) return on;
    }
    return std::optional<bool>{};
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

// Compares with the previous key only, not with all earlier ones: A, A, B, A logs three times. The
// message itself is not compared, so whatever should cause a new line has to be part of the key.
void frame_roster_log_once(const std::string& key, const std::string& message) {
    auto& last = last_logged();
    std::lock_guard lock(last.mu);
    if (last.key && *last.key == key) return;
    spdlog::info("{}", message);
    last.key = key;
}

void reset_frame_roster_log_for_tests() {
    auto& last = last_logged();
    std::lock_guard lock(last.mu);
    last.key.reset();
}

// Vision cameras come first, then pack cameras, each in the order its parser returns.
std::vector<FrameCameraEntry> frame_roster_entries(const json& vision_rows, const json& pack_rows,
                                                   const DeziZidadoSection& dezizidado) {
    std::vector<FrameCameraEntry> out;
    for (const auto& row : parse_vision_camera_rows(vision_rows))
        out.push_back(frame_entry_for_vision_row(row));
    for (const auto& row : parse_cloud_camera_rows(pack_rows)) {
        auto path = pack_snapshot_path(dezizidado, row.id);
        // A pack camera for which the local configuration yields no snapshot path is left out, as
        // there is no picture to read for it.
        if (!path) continue;
        FrameCameraEntry e;
        e.origin = "pack";
        e.camera_id = row.id;
        e.source_kind = FrameSourceKind::UsbSnapshot;
        e.source_ref = path_text(*path);
        e.enabled = row.enabled;
        out.push_back(std::move(e));
    }
    return out;
}

void note_roster_triggers(const std::optional<CloudFrameRoster>& current,
                          const std::vector<FrameCameraEntry>& next, UtcTime now) {
    // Without an earlier roster there is nothing to compare with, so the first round after a start
    // notes no triggers.
    if (!current) return;
    for (const auto& e : next) {
        const FrameCameraEntry* old = nullptr;
        // Origin and id must both match, since the ids come from two separate tables.
        for (const auto& c : current->cameras)
            if (c.origin == e.origin && c.camera_id == e.camera_id) {
                old = &c;
                break;
            }
        // A known camera counts only when its flag changed; a new one only when it arrives
        // enabled, as if it had been off before. So off to on notes "roster_enable", and a new
        // disabled camera notes nothing. Cameras missing from the new list are not looked at.
        if (old ? old->enabled == e.enabled : !e.enabled) continue;
        note_frame_trigger(e.origin, e.camera_id, e.enabled ? "roster_enable" : "roster_disable",
                           now);
    }
}

void sync_frame_pipeline_roster(const FrameRosterRound& round) {
    if (!round.snap) return;
    const auto& [cfg, from_roster] = *round.snap;
    const std::string hub_row = cfg.hub_row_id.value_or("");
    if (hub_row.empty()) {
        frame_roster_log_once("no_row_id",
                              "framepipe: 名册同步跳过：快照已解析但缺 Hub 行 id，下轮再来");
        return;
    }
    auto client = round.client(cfg);
    if (!client) {
        spdlog::warn("framepipe: 开关读取失败（下轮重试）：{}", log_field(client.error()));
        return;
    }
    // Two levels of result: an error means the switch could not be read and ends the round, while
    // an empty optional means no key decided and is read as off further down.
    auto on = read_switch(*client, cfg.organization_id);
    if (!on) {
        spdlog::warn("framepipe: 开关读取失败（下轮重试）：{}", log_field(on.error()));
        return;
    }
    auto vision = fetch_rows(*client, "vision_cameras", vision_cameras_query(hub_row));
    if (!vision) {
        spdlog::warn("framepipe: vision 名册拉取失败（保留旧名册，下轮重试）：{}",
                     log_field(vision.error()));
        return;
    }
    auto packs = fetch_rows(*client, "pack_cameras", pack_cameras_query(hub_row));
    if (!packs) {
        spdlog::warn("framepipe: pack 名册拉取失败（保留旧名册，下轮重试）：{}",
                     log_field(packs.error()));
        return;
    }
    const auto dezizidado = round.dezizidado();
    auto entries = frame_roster_entries(*vision, *packs, dezizidado);

    // One time stamp serves the triggers, the roster and the sync note, so they agree.
    const UtcTime now = round.clock->now();
    // Has to run before set_cloud_roster, or the new list would be compared with itself and no
    // change would show.
    note_roster_triggers(cloud_roster(), entries, now);
    const bool enabled = on->value_or(false);
    // Taken before the entries are moved away below; the log line still needs it.
    const std::size_t count = entries.size();
    // With the switch off the cameras are stored all the same, and only the flag says so.
    set_cloud_roster(CloudFrameRoster{std::move(entries), now, enabled});
    note_roster_synced(now);
    // Key made of source, switch and count, such as "ok:true:false:4"; a round that changes none
    // of them logs nothing, even if one camera was swapped for another.
    frame_roster_log_once(
        fmt::format("ok:{}:{}:{}", bool_text(from_roster), bool_text(enabled), count),
        fmt::format("framepipe: 名册同步完成（来源={} 开关 enabled={} 相机 {} 台）",
                    from_roster ? "roster" : "legacy", bool_text(enabled), count));
}

}  // namespace plenwarth::cloud
