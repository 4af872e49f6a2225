/*
 * Compares the always-on drives with what the cloud and the media server say, and restarts the
 * ones that broke. A pass works on a snapshot of the drives: each is evicted, left alone or
 * re-driven, and a failure moves on to the next drive. Nothing is remembered here between passes;
 * a drive that failed is simply found unhealthy again.
 */
#include "cloudsync/live_relay/keeper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <set>

#include "live/relay_gateway.hpp"

namespace plenwarth::cloud::live_relay {

namespace lg = live_gateway;
using Drive = lg::AlwaysOnDrive;

namespace {

// A row without a readable id or status is left out, and keeper_redrive_drives evicts the drive of
// any session left out here.
std::set<std::string> live_set(const std::vector<nlohmann::json>& rows) {
    std::set<std::string> ids;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto id = row.find("id");
        auto status = row.find("status");
        if (id == row.end() || !id->is_string() || status == row.end() || !status->is_string())
            continue;
        const auto& s = status->get_ref<const std::string&>();
        if (s == "active" || s == "starting") ids.insert(id->get<std::string>());
    }
    return ids;
}

// A request filed for another session counts as missing: if the camera's request names s2 while
// the drive holds s1, the drive is unhealthy and s1 is filed again.
bool request_names(const std::optional<LiveRequest>& req, const std::string& session) {
    return req && req->session_id == session;
}

bool drive_healthy(const KeeperEnv& env, const std::string& camera, const Drive& d) {
    const bool alive = lg::mediamtx_alive();
    // Starts true because a pulled drive has no request to check, while push_ok starts false and
    // has to be shown by a running push or a registered path.
    bool request_ok = true;
    bool push_ok = false;
    if (d.kind == Drive::PackFork) {
        request_ok = request_names(env.pack_request(camera), d.session_id);
        const auto push = lg::relay_push_status(d.session_id);
        push_ok = push && push->running;
    } else {
        if (d.kind == Drive::UsbPublish)
            request_ok = request_names(env.ingest_request(camera), d.session_id);
        push_ok = lg::mediamtx_path_registered(d.session_id);
    }
    return alive && request_ok && push_ok;
}

std::expected<void, std::string> redrive(const KeeperEnv& env, const std::string& camera,
                                         const Drive& d) {
    // A pack camera's fork address is built from the camera, a USB camera's from the session; a
    // pulled drive does not use the request.
    const LiveRequest req{d.session_id, d.kind == Drive::PackFork
                                            ? lg::camera_fork_rtsp_url(camera)
                                            : lg::fanout_source_url(d.session_id)};
    switch (d.kind) {
        case Drive::UsbPublish:
            // The request stays filed when adding the path fails; the next pass still retries,
            // since drive_healthy also wants the path registered.
            env.set_ingest_request(camera, req);
            return lg::mediamtx_add_publish_path(d.session_id, d.relay_base, d.hub_token);
        case Drive::Pulled:
            return lg::mediamtx_add_vision_path(d.session_id, d.source_ref.value_or(""),
                                                d.relay_base, d.hub_token);
        default:
            env.set_pack_request(camera, req);
            return lg::relay_push_start(d.session_id, camera, d.relay_base, d.hub_token);
    }
}

}  // namespace

void keeper_redrive_drives(const KeeperEnv& env) {
    const auto drives = lg::always_on_drives_snapshot();
    if (!env.list_sessions || drives.empty()) return;
    std::vector<std::string> ids;
    for (const auto& [_, d] : drives) ids.push_back(d.session_id);
    auto rows = env.list_sessions(ids);
    // A failed listing ends the pass before any eviction, otherwise a cloud outage would look like
    // every session having ended. An empty list without an error does evict all drives of the
    // snapshot.
    if (!rows) return;
    const auto live = live_set(*rows);
    for (const auto& [camera, d] : drives) {
        if (!live.contains(d.session_id)) {
            // Evicts by session, not camera, because the snapshot may be out of date; the log line
            // is written only when a drive was really removed.
            if (lg::evict_always_on_drive_by_session(d.session_id))
                spdlog::info("live: 常开驱动会话 {} 已终态（保持器巡检摘账，相机 {}）",
                             d.session_id, camera);
            continue;
        }
        if (drive_healthy(env, camera, d)) continue;
        // Reached only for a live session with an unhealthy drive, so a pass with nothing to
        // repair starts no server.
        if (auto up = lg::ensure_mediamtx(); !up) {
            spdlog::warn("live: 常开重驱前 mediamtx 拉起失败（相机 {}，下轮重试）: {}", camera,
                         up.error().message);
            continue;
        }
        if (auto done = redrive(env, camera, d); !done) {
            spdlog::warn("live: 常开重驱失败（相机 {}，会话 {}，下轮重试）: {}", camera,
                         d.session_id, done.error());
            report_live_skip(env.record,
                             fmt::format("Vision 常开驱动重驱失败（相机 {}，会话 {}，下轮重试）",
                                         camera, d.session_id),
                             // One camera's failing drives, whatever their session.
                             "LIVE_ALWAYS_ON_REDRIVE_FAILED:" + camera,
                             "LIVE_ALWAYS_ON_REDRIVE_FAILED", env.now());
            continue;
        }
        // Noted only after a successful re-drive; the fork probe concerns pack drives alone.
        lg::tracker_note_started(d.session_id);
        if (d.kind == Drive::PackFork) lg::fork_probe_note_started(d.session_id, camera);
        spdlog::info("live: 常开驱动已重驱（相机 {}，会话 {}）", camera, d.session_id);
    }
}

}  // namespace plenwarth::cloud::live_relay
